#pragma once
// The Runtime on Qt 6 Widgets: one top-level widget per window id, tasks on a thread pool,
// the subscription's stream on a worker thread of its own, messages handled in batches on
// the UI thread with one redraw per batch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/runtime.hpp"

class QWidget;

namespace talvio::ui::qt {

class QtRuntime final : public Runtime {
 public:
  QtRuntime();
  ~QtRuntime() override;
  QtRuntime(const QtRuntime&) = delete;
  QtRuntime& operator=(const QtRuntime&) = delete;

  // Opens the first window and runs until no window is left. Throws the FatalError of a
  // task, of the stream or of the application, after stopping the workers.
  void run(Application& app, WindowId first, const WindowSettings& settings) override;

  // For tests: open the first window and return at once; then drive the loop with
  // run_until and finish with shutdown (the destructor also does it).
  void start(Application& app, WindowId first, const WindowSettings& settings);
  // Processes events until `done` holds (true), the run has ended or `limit` has passed
  // (false). Rethrows a fatal stop.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  void shutdown();

  // The top-level widget of an open window; nullptr when that id is not open.
  QWidget* window(WindowId id) const;
  std::size_t open_windows() const;
  // How many times the open windows were redrawn (titles and views asked for).
  std::uint64_t redraws() const;
  // The identity of the running subscription; empty when none runs.
  std::string subscription_identity() const;
  // The run has ended: no window is left, or a fatal stop happened.
  bool finished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvio::ui::qt
