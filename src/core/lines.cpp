#include "core/lines.hpp"

#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace talvio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBlockPeriod = std::chrono::milliseconds(50);
// How long the lines still in the block may take to go out once an ending signal has come:
// a reader that stopped reading must not keep the process alive.
constexpr auto kLastFlushDeadline = std::chrono::milliseconds(300);

// The flusher thread sleeps on `wake`: posted when a line is left in the block, and by the
// termination handler. A semaphore, since posting one is safe in a signal handler.
sem_t wake;
sem_t ending;  // posted by the termination handler, for the watchdog
std::atomic<bool> pending{false};  // a line waits in the block and the flusher knows
std::atomic<int> ending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

[[noreturn]] void die_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the signal's default ends the process
}

std::mutex termination_mutex;
std::function<void()> termination_output;  // under termination_mutex
constexpr int kMostHooks = 4;
std::atomic<void (*)()> termination_hooks[kMostHooks];

[[noreturn]] void end_by(int signal_number) {
  flush_lines();
  std::fflush(stderr);
  {
    std::lock_guard lock(termination_mutex);
    if (termination_output) termination_output();
  }
  for (auto& hook : termination_hooks)
    if (auto run = hook.load()) run();
  die_by(signal_number);
}

timespec after(std::chrono::nanoseconds delay) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(delay.count() / 1'000'000'000);
  until.tv_nsec += static_cast<long>(delay.count() % 1'000'000'000);
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  return until;
}

void wait_for(sem_t* sem, const timespec* until) {
  while ((until ? ::sem_clockwait(sem, CLOCK_MONOTONIC, until) : ::sem_wait(sem)) != 0) {
    if (errno != EINTR) return;  // the deadline
  }
}

// Started with the handlers, since no thread can be created in a handler: once an ending
// signal has come, the flusher has this long to write the lines out, and then the process
// ends by the signal anyway (the flusher may wait on a writer stuck on a full pipe).
void run_watchdog() {
  wait_for(&ending, nullptr);
  const timespec until = after(kLastFlushDeadline);
  sem_t never;
  ::sem_init(&never, 0, 0);
  wait_for(&never, &until);
  die_by(ending_signal.load());
}

void run_flusher() {
  for (;;) {
    wait_for(&wake, nullptr);
    if (int s = ending_signal.load()) end_by(s);
    // Lines that follow within the period go out in the same write.
    const timespec until = after(kBlockPeriod);
    wait_for(&wake, &until);
    pending.store(false);
    flush_lines();
    if (int s = ending_signal.load()) end_by(s);
  }
}

void start_flusher() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::sem_init(&wake, 0, 0);
    std::thread(run_flusher).detach();
  });
}

void on_ending_signal(int signal_number) {
  const int saved = errno;
  ending_signal.store(signal_number);
  ::sem_post(&wake);
  ::sem_post(&ending);
  errno = saved;
}

// One line from its parts, under the stream's lock so that lines of other threads do not
// cut into it.
void write_line(std::FILE* stream, std::initializer_list<std::string_view> parts) {
  ::flockfile(stream);
  for (std::string_view part : parts) ::fwrite_unlocked(part.data(), 1, part.size(), stream);
  ::fputc_unlocked('\n', stream);
  ::funlockfile(stream);
}

}  // namespace

void flush_lines() { std::fflush(stdout); }

void say(std::string_view line) { say({line}); }

void say(std::initializer_list<std::string_view> parts) {
  static std::atomic<Clock::rep> last_flush{0};
  write_line(stdout, parts);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep period = std::chrono::duration_cast<Clock::duration>(kBlockPeriod).count();
  if (now - last_flush.load(std::memory_order_relaxed) >= period) {
    flush_lines();
    last_flush.store(now, std::memory_order_relaxed);
  } else if (!pending.exchange(true)) {
    // Whatever comes next (a long hash, a stalled disk), this line goes out within the period.
    start_flusher();
    ::sem_post(&wake);
  }
}

void say_error(std::initializer_list<std::string_view> parts) {
  flush_lines();  // the lines that led here come first
  write_line(stderr, parts);
  std::fflush(stderr);
}

void say_error(std::string_view line) { say_error({line}); }

void also_at_termination(std::function<void()> write) {
  std::lock_guard lock(termination_mutex);
  termination_output = std::move(write);
}

void at_termination(void (*hook)()) {
  for (auto& slot : termination_hooks) {
    void (*none)() = nullptr;
    if (slot.load() == hook || slot.compare_exchange_strong(none, hook)) return;
  }
}

void keep_lines_at_termination() {
  start_flusher();
  static std::once_flag once;
  std::call_once(once, [] {
    ::sem_init(&ending, 0, 0);
    std::thread(run_watchdog).detach();
  });
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  // Calls under way in other threads go on; a second signal ends the process at once, even
  // if the output it waits on is stuck.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    // An ignore given by whoever started us (nohup, a background job) stays, and so passes
    // on to the launched application.
    struct sigaction current {};
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace talvio
