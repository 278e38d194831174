#include "core/command.hpp"

#include <chrono>
#include <thread>

namespace talvio {

Command Command::open_window(WindowId id, WindowSettings settings) {
  Command c;
  c.actions.emplace_back(action::OpenWindow{id, std::move(settings)});
  return c;
}

Command Command::close_window(WindowId id) {
  Command c;
  c.actions.emplace_back(action::CloseWindow{id});
  return c;
}

Command Command::task(Task task) {
  Command c;
  c.actions.emplace_back(action::RunTask{std::move(task)});
  return c;
}

Command Command::batch(std::vector<Command> commands) {
  Command c;
  for (auto& part : commands)
    for (auto& a : part.actions) c.actions.push_back(std::move(a));
  return c;
}

namespace {
// The close of a window waits so that the window replacing it is open first and the run
// never sees zero open windows in between.
constexpr auto CLOSE_DELAY = std::chrono::milliseconds(100);

Command deliver(Message message) {
  const bool is_close = std::holds_alternative<msg::CloseWindow>(message);
  // A task runs once: its message is handed on, not copied (it may hold the whole file list).
  return Command::task([message = std::move(message), is_close]() mutable {
    if (is_close) std::this_thread::sleep_for(CLOSE_DELAY);
    return std::move(message);
  });
}
}  // namespace

Command send_messages(Message first, Message second) {
  return Command::batch({deliver(std::move(first)), deliver(std::move(second))});
}

}  // namespace talvio
