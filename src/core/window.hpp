#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/message.hpp"
#include "storage/settings.hpp"
#include "ui/element.hpp"

namespace talvio {

// A stream of messages run by the runtime on a worker thread.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // Blocks until the next message; nullopt when nothing more will come (or after cancel()).
  virtual std::optional<Message> next() = 0;
  // Called from another thread: a blocked next() returns nullopt promptly and any transfer
  // under way is aborted.
  virtual void cancel() = 0;
};

// A subscription is kept running by the runtime as long as it is asked for with the same
// identity after every batch of messages.
struct Subscription {
  std::string identity;
  std::function<std::unique_ptr<MessageStream>()> make;
};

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
