#pragma once
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/subscription.hpp"
#include "ui/element.hpp"

namespace talvio::ui {

// What the runtime asks of the application (MainApplication), always on the UI thread.
class Application {
 public:
  virtual ~Application() = default;
  virtual std::string title(WindowId id) = 0;
  virtual Element view(WindowId id) = 0;
  // Takes the message: what it carries (a connection answer's file list) moves on, uncopied.
  virtual Command update(Message message) = 0;
  virtual std::optional<Subscription> subscription() = 0;
};

// Runs the multi-window event loop: opens the first window, executes commands, keeps the
// subscription running, calls back on the UI thread, and returns when the last window has
// closed. Throws FatalError("Failed to run application", reason) when it cannot start.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void run(Application& app, WindowId first, const WindowSettings& settings) = 0;
};

}  // namespace talvio::ui
