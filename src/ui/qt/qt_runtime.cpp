#include "ui/qt/qt_runtime.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIcon>
#include <QThreadPool>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "core/fatal_error.hpp"
#include "ui/qt/accessible.hpp"
#include "ui/qt/placement.hpp"
#include "ui/qt/platform.hpp"
#include "ui/qt/renderer.hpp"
#include "ui/qt/widgets.hpp"

namespace talvio::ui::qt {

namespace {

// The detail of a failure that is not a standard exception: nothing more can be said of it.
constexpr const char* UNKNOWN_KIND = "an error of unknown kind";
// Redraws are at most this often apart, so a burst of messages costs a few redraws.
constexpr int FRAME_MS = 16;
// While messages keep coming (a download reports every piece), the inbox is emptied at this
// pace rather than on every message: waking the UI thread for each one costs the worker
// more than the messages themselves. Nothing is drawn faster than FRAME_MS anyway.
constexpr int BATCH_MS = 4;

using Item = std::variant<Message, FatalError>;

// Messages and fatal stops from every thread, in order of arrival. A drain is posted to the
// UI thread when the first item arrives while it is idle; while busy, it drains on a timer.
struct Inbox {
  std::mutex mutex;
  std::deque<Item> items;
  bool posted = false;
  QObject* receiver = nullptr;  // cleared, under the mutex, before it goes away
  std::function<void()> drain;

  void push(Item item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
    if (posted || !receiver) return;
    posted = true;
    QMetaObject::invokeMethod(receiver, drain, Qt::QueuedConnection);
  }

  // What has arrived. An empty take makes the inbox idle again: the next item posts a drain.
  std::deque<Item> take() {
    std::lock_guard lock(mutex);
    if (items.empty()) posted = false;
    return std::exchange(items, {});
  }
};

// The one place a worker thread catches: the failure goes to the UI thread.
template <typename Work>
void on_worker(Inbox& inbox, const char* what, Work&& work) {
  try {
    work();
  } catch (const FatalError& e) {
    inbox.push(e);
  } catch (const std::exception& e) {
    inbox.push(FatalError(what, e.what()));
  } catch (...) {
    inbox.push(FatalError(what, UNKNOWN_KIND));
  }
}

}  // namespace

struct QtRuntime::Impl {
  struct Entry {
    WindowWidget* widget = nullptr;
    std::unique_ptr<Renderer> renderer;
    QString title;
  };
  struct Stream {
    std::string identity;
    std::shared_ptr<MessageStream> stream;
    std::thread worker;
  };

  Application* app = nullptr;
  std::map<WindowId, Entry> windows;
  std::shared_ptr<Inbox> inbox;
  std::unique_ptr<QObject> receiver;
  QThreadPool* pool = nullptr;
  QTimer* redraw_timer = nullptr;
  QElapsedTimer since_redraw;
  std::optional<Stream> stream;
  std::optional<FatalError> fatal;
  QEventLoop* loop = nullptr;
  bool started = false;
  bool ended = false;
  bool in_batch = false;
  std::uint64_t redraws = 0;

  // The one place the UI thread catches: the run ends with the failure.
  template <typename Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const FatalError& e) {
      fail(e);
    } catch (const std::exception& e) {
      fail(FatalError(FAILED_TO_RUN, e.what()));
    } catch (...) {
      fail(FatalError(FAILED_TO_RUN, UNKNOWN_KIND));
    }
  }

  void fail(const FatalError& e) {
    if (!fatal) fatal = e;
    end();
  }

  void end() {
    ended = true;
    if (loop) loop->exit(fatal ? 1 : 0);
  }

  void start(Application& application, WindowId first, const WindowSettings& settings) {
    ensure_application();
    app = &application;
    receiver = std::make_unique<QObject>();
    inbox = std::make_shared<Inbox>();
    inbox->receiver = receiver.get();
    inbox->drain = [this] { drain(); };
    pool = new QThreadPool;
    // The delayed close of send_messages holds a thread for 100 ms; keep room beside it.
    pool->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    redraw_timer = new QTimer(receiver.get());
    redraw_timer->setSingleShot(true);
    QObject::connect(redraw_timer, &QTimer::timeout, receiver.get(), [this] { redraw(); });
    started = true;
    guarded([&] {
      open_window(first, settings);
      update_subscription();
    });
  }

  void emit_message(Message message) { inbox->push(std::move(message)); }

  void open_window(WindowId id, const WindowSettings& settings) {
    if (windows.count(id)) close_window(id);
    auto* widget = new WindowWidget;
    widget->setFixedSize(px(settings.size.width), px(settings.size.height));
    // Decoded again at each opening; a missing icon is a build fault, not the user's.
    const QPixmap icon = embedded_pixmap(settings.icon);
    if (!icon.isNull()) widget->setWindowIcon(QIcon(icon));
    widget->on_close = [this, id] { closed_by_user(id); };

    Entry& entry = windows[id];
    entry.widget = widget;
    entry.renderer = std::make_unique<Renderer>(widget, [this](Message m) { emit_message(std::move(m)); });
    entry.title = QString::fromStdString(app->title(id));
    widget->setWindowTitle(entry.title);
    entry.renderer->render(app->view(id));
    centre_window(widget);
    widget->show();
    // A client that keeps the application's list of windows learns of this one now.
    notify_created(widget);
  }

  void close_window(WindowId id) {
    auto it = windows.find(id);
    if (it == windows.end()) return;  // not open (any more): nothing to do
    Entry entry = std::move(it->second);
    windows.erase(it);
    notify_removed(entry.widget);
    entry.renderer.reset();
    entry.widget->on_close = nullptr;
    entry.widget->hide();
    entry.widget->deleteLater();
  }

  void closed_by_user(WindowId id) {
    close_window(id);
    if (windows.empty()) end();
  }

  void execute(Command command) {
    for (auto& action : command.actions) {
      if (auto* open = std::get_if<action::OpenWindow>(&action)) {
        open_window(open->id, open->settings);
      } else if (auto* close = std::get_if<action::CloseWindow>(&action)) {
        close_window(close->id);
      } else if (auto* run = std::get_if<action::RunTask>(&action)) {
        pool->start([inbox = inbox, task = std::move(run->task)] {
          on_worker(*inbox, "A background task failed", [&] { inbox->push(task()); });
        });
      }
    }
  }

  void drain() {
    if (in_batch) {
      // Only a nested event loop gets here; pick the items up once the batch is done.
      QTimer::singleShot(0, receiver.get(), [this] { drain(); });
      return;
    }
    auto items = inbox->take();
    if (ended || items.empty()) return;
    // Busy: look again shortly; items arriving meanwhile post nothing.
    QTimer::singleShot(BATCH_MS, receiver.get(), [this] { drain(); });
    in_batch = true;
    guarded([&] {
      for (auto& item : items) {
        if (ended) break;
        if (auto* failure = std::get_if<FatalError>(&item)) {
          fail(*failure);
          break;
        }
        execute(app->update(std::move(std::get<Message>(item))));
      }
    });
    in_batch = false;
    if (ended) return;
    guarded([&] { update_subscription(); });
    schedule_redraw();
    if (windows.empty()) end();
  }

  void schedule_redraw() {
    if (ended || windows.empty()) return;
    const qint64 elapsed = since_redraw.isValid() ? since_redraw.elapsed() : FRAME_MS;
    if (elapsed >= FRAME_MS)
      redraw();
    else if (!redraw_timer->isActive())
      redraw_timer->start(static_cast<int>(FRAME_MS - elapsed));
  }

  void redraw() {
    redraw_timer->stop();
    if (ended) return;
    guarded([&] {
      for (auto& [id, entry] : windows) {
        const QString title = QString::fromStdString(app->title(id));
        if (title != entry.title) {
          entry.title = title;
          entry.widget->setWindowTitle(title);
        }
        entry.renderer->render(app->view(id));
      }
      ++redraws;
      since_redraw.restart();
    });
  }

  void update_subscription() {
    auto wanted = app->subscription();
    if (wanted && stream && stream->identity == wanted->identity) return;
    stop_stream();
    if (!wanted) return;
    std::shared_ptr<MessageStream> s = wanted->make();
    std::thread worker([s, inbox = inbox] {
      on_worker(*inbox, "The subscription failed", [&] {
        while (auto message = s->next()) inbox->push(std::move(*message));
      });
    });
    stream = Stream{wanted->identity, std::move(s), std::move(worker)};
  }

  void stop_stream() {
    if (!stream) return;
    stream->stream->cancel();
    if (stream->worker.joinable()) stream->worker.join();
    stream.reset();
  }

  void shutdown() {
    if (!started) return;
    started = false;
    ended = true;
    stop_stream();
    {
      std::lock_guard lock(inbox->mutex);
      inbox->receiver = nullptr;
    }
    for (auto& [id, entry] : windows) {
      entry.renderer.reset();
      entry.widget->on_close = nullptr;
      delete entry.widget;
    }
    windows.clear();
    // A task still waiting on the network must not hold the end of the run for long; its
    // pool is then left to the end of the process.
    if (pool->waitForDone(5000)) delete pool;
    pool = nullptr;
    receiver.reset();
    redraw_timer = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

QtRuntime::QtRuntime() : impl_(std::make_unique<Impl>()) {}

QtRuntime::~QtRuntime() { impl_->shutdown(); }

void QtRuntime::run(Application& app, WindowId first, const WindowSettings& settings) {
  impl_->start(app, first, settings);
  if (!impl_->ended) {
    QEventLoop loop;
    impl_->loop = &loop;
    loop.exec();
    impl_->loop = nullptr;
  }
  impl_->shutdown();
  if (impl_->fatal) throw *impl_->fatal;
}

void QtRuntime::start(Application& app, WindowId first, const WindowSettings& settings) {
  impl_->start(app, first, settings);
}

bool QtRuntime::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  // Wakes the wait below regularly so the condition is looked at even when nothing happens.
  QTimer tick;
  tick.start(5);
  while (!done() && !impl_->ended && clock.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  if (impl_->fatal) throw *impl_->fatal;
  return done();
}

void QtRuntime::shutdown() { impl_->shutdown(); }

QWidget* QtRuntime::window(WindowId id) const {
  auto it = impl_->windows.find(id);
  return it == impl_->windows.end() ? nullptr : it->second.widget;
}

std::size_t QtRuntime::open_windows() const { return impl_->windows.size(); }

std::uint64_t QtRuntime::redraws() const { return impl_->redraws; }

std::string QtRuntime::subscription_identity() const {
  return impl_->stream ? impl_->stream->identity : std::string();
}

bool QtRuntime::finished() const { return impl_->ended; }

}  // namespace talvio::ui::qt
