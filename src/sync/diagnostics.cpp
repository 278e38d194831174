#include "sync/diagnostics.hpp"

#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace talvio::sync {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBlockPeriod = std::chrono::milliseconds(50);

// The flusher thread sleeps on `wake`: posted when a line is left in the block, and by the
// termination handler. A semaphore, since posting one is safe in a signal handler.
sem_t wake;
std::atomic<bool> pending{false};  // a line waits in the block and the flusher knows
std::atomic<int> ending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

[[noreturn]] void end_by(int signal_number) {
  flush_lines();
  std::fflush(stderr);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the signal's default ends the process
}

void wait_for(sem_t* sem, const timespec* until) {
  while ((until ? ::sem_clockwait(sem, CLOCK_MONOTONIC, until) : ::sem_wait(sem)) != 0) {
    if (errno != EINTR) return;  // the deadline
  }
}

void run_flusher() {
  for (;;) {
    wait_for(&wake, nullptr);
    if (int s = ending_signal.load()) end_by(s);
    // Lines that follow within the period go out in the same write.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += std::chrono::nanoseconds(kBlockPeriod).count();
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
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
  errno = saved;
}

}  // namespace

void flush_lines() { std::fflush(stdout); }

void say(std::initializer_list<std::string_view> parts) {
  static std::atomic<Clock::rep> last_flush{0};
  ::flockfile(stdout);
  for (std::string_view part : parts) ::fwrite_unlocked(part.data(), 1, part.size(), stdout);
  ::fputc_unlocked('\n', stdout);
  ::funlockfile(stdout);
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

void keep_lines_at_termination() {
  start_flusher();
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  // Calls under way in other threads go on; a second signal ends the process at once, even
  // if the output it waits on is stuck.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

Counter counter(std::uint64_t n, std::uint64_t total) {
  Counter c;
  int written = std::snprintf(c.text, sizeof c.text, "[%3llu/%llu]",
                              static_cast<unsigned long long>(n),
                              static_cast<unsigned long long>(total));
  c.size = static_cast<std::size_t>(std::max(written, 0));
  return c;
}

}  // namespace talvio::sync
