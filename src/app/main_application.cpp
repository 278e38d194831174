/*
 * Registers windows by id and answers the runtime's calls on them. Title and view requests go
 * straight to the window with that id, while a message is offered to the windows in turn and, if
 * none takes it, is handled here, mostly by opening or closing a window. The windows share one
 * Settings record, passed to their view and update.
 */
#include "app/main_application.hpp"

#include <atomic>
#include <type_traits>

#include "core/fatal_error.hpp"
#include "core/lines.hpp"
#include "windows/choose_school_window.hpp"
#include "windows/downloading_window.hpp"
#include "windows/login_window.hpp"
#include "windows/message_window.hpp"
#include "windows/settings_window.hpp"

namespace talvio {

namespace {
// The toolkit's main window id, given to the first window only.
constexpr WindowId MAIN_WINDOW_ID = 0;

WindowSettings window_settings(Size size) {
  WindowSettings s;
  s.size = size;
  return s;
}
}  // namespace

WindowId next_window_id() {
  // Starts at 1 because 0 is the main window's id; relaxed order is enough, since only uniqueness
  // matters.
  static std::atomic<WindowId> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

MainApplication::MainApplication(Settings settings, std::unique_ptr<Window> first)
    : settings_(std::move(settings)) {
  first->set_id(MAIN_WINDOW_ID);
  windows_[MAIN_WINDOW_ID] = std::move(first);
}

void MainApplication::run(ui::Runtime& runtime) {
  runtime.run(*this, MAIN_WINDOW_ID, window_settings(find(MAIN_WINDOW_ID).size()));
}

Window& MainApplication::find(WindowId id) {
  auto it = windows_.find(id);
  // An id already erased by CloseWindow ends up here too.
  if (it == windows_.end())
    throw FatalError("No window with the id " + std::to_string(id) + " found");
  return *it->second;
}

std::string MainApplication::title(WindowId id) { return find(id).title(); }

ui::Element MainApplication::view(WindowId id) { return find(id).view(ui::Theme{}, settings_); }

Command MainApplication::open_window(std::unique_ptr<Window> window) {
  // Read first, since the move below leaves the pointer null.
  const Size size = window->size();
  const WindowId id = next_window_id();
  window->set_id(id);
  windows_[id] = std::move(window);
  return Command::open_window(id, window_settings(size));
}

Command MainApplication::update(Message message) {
  // The map is unordered, so no window has priority; the first to return a command ends the
  // search.
  for (auto& [id, window] : windows_) {
    if (auto handled = window->update(message, settings_)) return std::move(*handled);
  }

  return std::visit(
      [this](auto& m) -> Command {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::SpawnMessage>) {
          return open_window(std::make_unique<MessageWindow>(m.text));
        } else if constexpr (std::is_same_v<T, msg::SpawnLogin>) {
          return open_window(std::make_unique<LoginWindow>());
        } else if constexpr (std::is_same_v<T, msg::SpawnSettings>) {
          // With an id, the window is replaced: the SpawnSettings sent back has no id and takes
          // the line below, while the CloseWindow is held back 100 ms.
          if (m.id) return send_messages(msg::CloseWindow{*m.id}, msg::SpawnSettings{});
          return open_window(std::make_unique<SettingsWindow>());
        } else if constexpr (std::is_same_v<T, msg::SpawnChooseSchool>) {
          return open_window(std::make_unique<ChooseSchoolWindow>());
        } else if constexpr (std::is_same_v<T, msg::SpawnDownload>) {
          return open_window(std::make_unique<DownloadingWindow>(std::move(m.answer)));
        } else if constexpr (std::is_same_v<T, msg::CloseWindow>) {
          // An unregistered id erases nothing, yet the close command is still returned.
          windows_.erase(m.id);
          return Command::close_window(m.id);
        } else {
          say_error("Unexpected message called");
          return Command::none();
        }
      },
      message);
}

std::optional<Subscription> MainApplication::subscription() {
  for (auto& [id, window] : windows_) {
    // One subscription at most is passed on, even if several windows offer one.
    if (auto s = window->subscription()) return s;
  }
  return std::nullopt;
}

}  // namespace talvio
