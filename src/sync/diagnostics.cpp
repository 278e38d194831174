#include "sync/diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace talvio::sync {

void flush_lines() { std::fflush(stdout); }

void say(std::initializer_list<std::string_view> parts) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last_flush{0};
  ::flockfile(stdout);
  for (std::string_view part : parts) ::fwrite_unlocked(part.data(), 1, part.size(), stdout);
  ::fputc_unlocked('\n', stdout);
  ::funlockfile(stdout);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep period = std::chrono::duration_cast<Clock::duration>(
                                std::chrono::milliseconds(50)).count();
  if (now - last_flush.load(std::memory_order_relaxed) >= period) {
    flush_lines();
    last_flush.store(now, std::memory_order_relaxed);
  }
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
