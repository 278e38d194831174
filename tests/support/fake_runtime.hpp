#pragma once
// A deterministic Runtime for tests: no toolkit, no threads. It executes the application's
// commands at once, records which windows open and close, and runs every task in place.
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/runtime.hpp"

namespace talvio::test {

class FakeRuntime : public ui::Runtime {
 public:
  // Also pull the application's subscription streams to their end after every batch.
  bool pull_subscriptions = false;

  // Opens the first window, then settles (see send).
  void run(ui::Application& app, WindowId first, const WindowSettings& settings) override;

  // Hands a message to the application as a widget would, then settles: the messages of
  // the tasks started are delivered in the order they would arrive from a worker pool
  // (the tasks of one command run in place, one after the other, and their messages are
  // ordered by how long each task took, so a delayed CloseWindow comes last), until no
  // message is left.
  void send(const Message& message);

  // One delivered message: its diagnostic form and how long its task took (zero for a
  // message handed in directly).
  struct Delivery {
    std::string message;
    std::chrono::milliseconds task_time{0};
  };
  // Window events in order: "open <id>" and "close <id>" (a close of an id that is not
  // open is recorded too: the command was given).
  std::vector<std::string> events;
  std::vector<Delivery> deliveries;
  std::set<WindowId> open;
  std::map<WindowId, WindowSettings> opened_with;
  std::map<WindowId, std::string> titles;  // as last asked after a batch
  std::vector<std::string> subscriptions;  // identities of the streams pulled
  // The fewest windows open at any moment after the first one opened.
  std::size_t least_open = 0;

 private:
  void deliver(const Message& message, std::chrono::milliseconds task_time);
  void execute(Command command);
  void settle();
  void redraw();

  ui::Application* app_ = nullptr;
  std::deque<std::pair<Message, std::chrono::milliseconds>> queue_;
  std::string subscription_;
};

}  // namespace talvio::test
