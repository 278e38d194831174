#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include "core/command.hpp"
#include "core/message.hpp"
#include "core/subscription.hpp"
#include "storage/settings.hpp"
#include "ui/element.hpp"

namespace talvio {

// The interface of every window, as the application and its registry see it; the six
// operations in their order.
class Window {
 public:
  virtual ~Window() = default;
  // Called once by the application, before the window is shown.
  void set_id(WindowId id) { id_ = id; }
  virtual std::string title() const = 0;
  virtual Size size() const = 0;
  // nullopt: not mine. A command (possibly empty): handled.
  virtual std::optional<Command> update(const Message& message, Settings& settings) = 0;
  virtual ui::Element view(const ui::Theme& theme, const Settings& settings) const = 0;
  virtual std::optional<Subscription> subscription() const { return std::nullopt; }

 protected:
  // The id given by set_id; unset before.
  const std::optional<WindowId>& id() const { return id_; }
  // The id, for a view or a reply that names this window. Every window is given its id
  // before it is shown, so one asked for earlier is a fault of the program.
  WindowId own_id() const {
    if (!id_) throw std::logic_error("a window was asked for its id before it had one");
    return *id_;
  }

 private:
  std::optional<WindowId> id_;
};

}  // namespace talvio
