#pragma once
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/message.hpp"

namespace talvio {

struct Size {
  float width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// How a window is opened. Every window is also centred, of fixed size and decorated.
struct WindowSettings {
  Size size;
  std::string icon = "app_icon";  // embedded image name
};

// A background task: runs once, on a worker thread, and answers with one message.
using Task = std::function<Message()>;

namespace action {
struct OpenWindow {
  WindowId id;
  WindowSettings settings;
};
struct CloseWindow {
  WindowId id;
};
struct RunTask {
  Task task;
};
}  // namespace action
using Action = std::variant<action::OpenWindow, action::CloseWindow, action::RunTask>;

// What the runtime executes after an update. No actions is the empty command.
struct Command {
  std::vector<Action> actions;

  static Command none() { return {}; }
  static Command open_window(WindowId id, WindowSettings settings);
  static Command close_window(WindowId id);
  static Command task(Task task);
  static Command batch(std::vector<Command> commands);
  bool empty() const { return actions.empty(); }
};

// A command that delivers both messages as if from background tasks; a CloseWindow among
// them is delivered 100 ms late (its task sleeps), so the next window opens first.
Command send_messages(Message first, Message second);

}  // namespace talvio
