/*
 * Drives an application synchronously through a single message queue. execute carries out a
 * command and queues the messages its tasks return, deliver passes one message to update and
 * executes the resulting command, and settle repeats this until nothing is left. run has to come
 * before send, because it sets the application that both use.
 */
#include "support/fake_runtime.hpp"

#include <algorithm>

#include "support/message_text.hpp"

namespace talvio::test {

void FakeRuntime::run(ui::Application& app, WindowId first, const WindowSettings& settings) {
  app_ = &app;
  execute(Command::open_window(first, settings));
  // Without this start value the minimum would stay at its initial 0.
  least_open = open.size();
  settle();
}

void FakeRuntime::send(const Message& message) {
  queue_.emplace_back(message, std::chrono::milliseconds(0));
  settle();
}

void FakeRuntime::deliver(const Message& message, std::chrono::milliseconds task_time) {
  deliveries.push_back({to_string(message), task_time});
  execute(app_->update(message));
}

void FakeRuntime::execute(Command command) {
  struct Done {
    Message message;
    std::chrono::milliseconds took;
  };
  std::vector<Done> done;
  for (auto& a : command.actions) {
    if (auto* o = std::get_if<action::OpenWindow>(&a)) {
      open.insert(o->id);
      opened_with[o->id] = o->settings;
      events.push_back("open " + std::to_string(o->id));
      titles[o->id] = app_->title(o->id);
      (void)app_->view(o->id);
    } else if (auto* c = std::get_if<action::CloseWindow>(&a)) {
      open.erase(c->id);
      events.push_back("close " + std::to_string(c->id));
      least_open = std::min(least_open, open.size());
    } else if (auto* t = std::get_if<action::RunTask>(&a)) {
      const auto start = std::chrono::steady_clock::now();
      Message m = t->task();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      done.push_back({std::move(m), took});
    }
  }
  // Stability keeps tasks of equal duration in command order: times of 5, 0 and 0 ms queue the
  // second, third, then first message.
  std::stable_sort(done.begin(), done.end(),
                   [](const Done& a, const Done& b) { return a.took < b.took; });
  for (auto& d : done) queue_.emplace_back(std::move(d.message), d.took);
}

void FakeRuntime::redraw() {
  for (WindowId id : open) {
    titles[id] = app_->title(id);
    (void)app_->view(id);
  }
}

void FakeRuntime::settle() {
  for (;;) {
    while (!queue_.empty()) {
      auto [message, took] = std::move(queue_.front());
      queue_.pop_front();
      deliver(message, took);
      redraw();
    }
    if (!pull_subscriptions) return;
    auto s = app_->subscription();
    // The loop returns here after draining a stream's messages; an unchanged identity ends it
    // instead of pulling the same stream again.
    if (!s || s->identity == subscription_) return;
    subscription_ = s->identity;
    subscriptions.push_back(s->identity);
    auto stream = s->make();
    // The stream is read to its end before its first message is delivered, so an endless stream
    // would never return.
    while (auto next = stream->next())
      queue_.emplace_back(std::move(*next), std::chrono::milliseconds(0));
  }
}

}  // namespace talvio::test
