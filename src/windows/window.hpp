#pragma once
// The interface of every window, as the application and its registry see it.
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/message.hpp"
#include "core/subscription.hpp"
#include "storage/settings.hpp"
#include "ui/element.hpp"

namespace talvio {

// The interface of every window; the six operations in their order.
class Window {
 public:
  virtual ~Window() = default;
  virtual void set_id(WindowId id) = 0;
  virtual std::string title() const = 0;
  virtual Size size() const = 0;
  // nullopt: not mine. A command (possibly empty): handled.
  virtual std::optional<Command> update(const Message& message, Settings& settings) = 0;
  virtual ui::Element view(const ui::Theme& theme, const Settings& settings) const = 0;
  virtual std::optional<Subscription> subscription() const { return std::nullopt; }
};

}  // namespace talvio
