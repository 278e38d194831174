#pragma once
#include <memory>
#include <optional>
#include <unordered_map>

#include "windows/window.hpp"
#include "storage/settings.hpp"
#include "ui/runtime.hpp"

namespace talvio {

// Owns the Settings record and the window registry; routes every message.
class MainApplication : public ui::Application {
 public:
  MainApplication(Settings settings, std::unique_ptr<Window> first);

  // Registers the first window under id 0 and runs the runtime until the last window closes.
  void run(ui::Runtime& runtime);

  std::string title(WindowId id) override;
  ui::Element view(WindowId id) override;
  Command update(Message message) override;
  std::optional<Subscription> subscription() override;

  // Registers a new window under the next id and returns the command that opens it.
  Command open_window(std::unique_ptr<Window> window);

  Settings& settings() { return settings_; }
  const std::unordered_map<WindowId, std::unique_ptr<Window>>& windows() const {
    return windows_;
  }

 private:
  Window& find(WindowId id);

  Settings settings_;
  std::unordered_map<WindowId, std::unique_ptr<Window>> windows_;
};

// The next window id of the process-wide counter (1, 2, 3 ...).
WindowId next_window_id();

}  // namespace talvio
