// Bounded calls on the shared cache's file system: one thread per share runs them in turn.
#include "sync/share_calls.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <vector>
#include <algorithm>
#include <thread>

namespace talvio::sync {

namespace {

// The shares found dead, by directory. Never destroyed: stuck threads outlive the statics.
struct Dead {
  std::mutex mutex;
  std::set<std::string> dirs;
  std::set<std::string> used;  // every share's directory, dead or not
  std::atomic<bool> any{false};
};
Dead& dead_shares() {
  static Dead* d = new Dead;
  return *d;
}

bool known_dead(const std::string& dir) {
  auto& d = dead_shares();
  std::lock_guard lock(d.mutex);
  d.used.insert(dir);
  return d.dirs.count(dir) > 0;
}

struct Job {
  std::function<void()> f;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

struct ShareCalls::State {
  explicit State(std::string d) : dir(std::move(d)), dead(known_dead(dir)) {}
  std::string dir;
  std::mutex mutex;
  std::condition_variable work, done;
  std::deque<std::shared_ptr<Job>> jobs;
  bool started = false, closing = false;
  std::atomic<bool> dead;

  void mark_dead() {
    dead = true;
    auto& d = dead_shares();
    std::lock_guard lock(d.mutex);
    d.dirs.insert(dir);
    d.any = true;
  }

  // The share's thread: holds the state until its jobs are over and it is let go.
  static void serve(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->work.wait(lock, [&] { return !self->jobs.empty() || self->closing; });
      if (self->jobs.empty()) return;
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      try {
        job->f();
      } catch (...) {
        job->error = std::current_exception();
      }
      job->f = nullptr;  // what it owned goes here, on the share's thread
      lock.lock();
      job->done = true;
      self->done.notify_all();
    }
  }

  // Under the mutex. False when no thread can be had.
  bool post(std::shared_ptr<Job> job, const std::shared_ptr<State>& self) {
    if (!started) {
      try {
        std::thread(serve, self).detach();
      } catch (...) {
        return false;
      }
      started = true;
    }
    jobs.push_back(std::move(job));
    work.notify_one();
    return true;
  }
};

ShareCalls::ShareCalls(std::string dir) : state_(std::make_shared<State>(std::move(dir))) {}

ShareCalls::~ShareCalls() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
}

bool ShareCalls::dead() const { return state_->dead; }

bool ShareCalls::run(std::function<void()> f, std::chrono::milliseconds bound,
                     const std::atomic<bool>* cancelled, const Probe& probe) {
  if (state_->dead) return false;
  auto job = std::make_shared<Job>();
  job->f = std::move(f);
  std::unique_lock lock(state_->mutex);
  if (!state_->post(job, state_)) return false;
  const auto cap = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto until = probe ? std::min(cap, std::chrono::steady_clock::now() + kShareBound) : cap;
    state_->done.wait_until(lock, until, [&] { return job->done || (cancelled && *cancelled); });
    if (job->done || (cancelled && *cancelled)) break;
    if (std::chrono::steady_clock::now() >= cap) break;
    lock.unlock();
    const bool answers = probe();
    lock.lock();
    if (!answers) break;
  }
  if (!job->done) {
    if (!(cancelled && *cancelled)) state_->mark_dead();
    return false;
  }
  if (job->error) std::rethrow_exception(job->error);
  return true;
}

void ShareCalls::wake() {
  std::lock_guard lock(state_->mutex);
  state_->done.notify_all();
}

// On a dead share too: what `f` owns (a file of the share, whose close may wait for its
// server for good) must never go on the caller's thread. A thread stuck in an earlier call
// keeps it queued, open, until the process's end hands it to the helper.
void ShareCalls::later(std::function<void()> f) {
  try {
    auto job = std::make_shared<Job>();
    job->f = std::move(f);
    std::lock_guard lock(state_->mutex);
    if (!state_->post(job, state_)) new std::shared_ptr<Job>(std::move(job));  // kept for good
  } catch (...) {
    (void)new (std::nothrow) std::function<void()>(std::move(f));  // or what can be kept of it
  }
}

bool any_share_dead() { return dead_shares().any; }

namespace {

// Whether `path` is `dir` or under it.
bool under(const char* path, const char* dir) {
  std::size_t k = 0;
  for (; dir[k]; ++k)
    if (path[k] != dir[k]) return false;
  return path[k] == '/' || path[k] == '\0';
}

// In the helper, a copy of this process sharing its descriptors: raw system calls only (no
// library's lock, which another thread of the parent may have held, is ever taken here).
[[noreturn]] void hold_descriptors(long parent, const char* const* dirs) {
  const struct timespec tick {0, 50 * 1000 * 1000};
  while (::syscall(SYS_getppid) == parent) ::syscall(SYS_nanosleep, &tick, nullptr);
  const long list = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY);
  if (list >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, list, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        struct Entry {
          ino64_t ino;
          off64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* e = reinterpret_cast<const Entry*>(buffer + at);
        at += e->reclen;
        if (e->name[0] < '0' || e->name[0] > '9') continue;
        long fd = 0;
        char link[64] = "/proc/self/fd/";
        std::size_t k = 14;
        for (const char* c = e->name; *c && k + 1 < sizeof link; ++c) {
          fd = fd * 10 + (*c - '0');
          link[k++] = *c;
        }
        link[k] = '\0';
        if (fd == list) continue;
        char target[4096];
        const long len = ::syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
        if (len < 0) continue;
        target[len] = '\0';
        bool on_share = false;
        for (const char* const* d = dirs; *d && !on_share; ++d) on_share = under(target, *d);
        if (!on_share) ::syscall(SYS_close, fd);
      }
    }
  }
  ::syscall(SYS_exit_group, 0);  // the share's descriptors close here, as its server lets them
  __builtin_unreachable();
}

}  // namespace

void leave_share_descriptors_behind() {
  // Everything the helper uses is made before it exists: it may not allocate.
  static std::atomic<bool> left{false};
  if (left.exchange(true)) return;
  static std::vector<std::string> names;
  static std::vector<const char*> dirs;
  {
    auto& d = dead_shares();
    std::lock_guard lock(d.mutex);
    for (std::string dir : d.used) {
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      names.push_back(dir);
    }
  }
  for (const auto& n : names) dirs.push_back(n.c_str());
  dirs.push_back(nullptr);
  const long parent = ::syscall(SYS_getpid);
  const long child = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (child == 0) hold_descriptors(parent, dirs.data());
}

bool bounded(std::function<void()> f, std::chrono::milliseconds bound) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, ok = false;
  };
  auto w = std::make_shared<Wait>();
  try {
    std::thread([w, f = std::move(f)] {
      bool ok = true;
      try {
        f();
      } catch (...) {
        ok = false;
      }
      std::lock_guard lock(w->mutex);
      w->done = true;
      w->ok = ok;
      w->cv.notify_all();
    }).detach();
  } catch (...) {
    return false;
  }
  std::unique_lock lock(w->mutex);
  return w->cv.wait_for(lock, bound, [&] { return w->done; }) && w->ok;
}

namespace {

class BoundedBody : public HttpResponse {
 public:
  BoundedBody(std::shared_ptr<ShareCalls> share, std::shared_ptr<HttpResponse> body,
              std::chrono::milliseconds bound, ShareCalls::Probe probe)
      : share_(std::move(share)), body_(std::move(body)), bound_(bound),
        probe_(std::move(probe)) {}
  // A read-only descriptor on a share may still cost a call to the server when it closes.
  ~BoundedBody() override {
    share_->later([body = std::move(body_)]() mutable { body.reset(); });
  }
  long status() const override { return body_->status(); }
  std::string header(std::string_view name) const override { return body_->header(name); }
  std::optional<std::string> next_piece() override {
    auto view = next_piece_view();
    if (!view) return std::nullopt;
    return std::string(*view);
  }
  std::optional<std::string_view> next_piece_view() override {
    if (cancelled_) throw BodyError("cancelled");
    // The view is into the body's own buffer, which the body keeps until its next piece.
    auto piece = share_->call([body = body_] { return body->next_piece_view(); }, bound_,
                              &cancelled_, probe_);
    if (!piece) throw BodyError(cancelled_ ? "cancelled" : "the shared cache does not answer");
    return *piece;
  }
  void cancel() override {
    cancelled_ = true;
    body_->cancel();
    share_->wake();
  }

 private:
  std::shared_ptr<ShareCalls> share_;
  std::shared_ptr<HttpResponse> body_;
  std::chrono::milliseconds bound_;
  ShareCalls::Probe probe_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<HttpResponse> bounded_body(std::shared_ptr<ShareCalls> share,
                                           std::shared_ptr<HttpResponse> body,
                                           std::chrono::milliseconds bound,
                                           ShareCalls::Probe probe) {
  if (!body) return body;
  return std::make_shared<BoundedBody>(std::move(share), std::move(body), bound,
                                       std::move(probe));
}

}  // namespace talvio::sync
