/*
 * Formats a numbered line's counter into a buffer held in the returned value.
 */
#include "sync/diagnostics.hpp"

#include <algorithm>
#include <cstdio>

namespace talvio::sync {

Counter counter(std::uint64_t n, std::uint64_t total) {
  Counter c;
  int written = std::snprintf(c.text, sizeof c.text, "[%3llu/%llu]",
                              static_cast<unsigned long long>(n),
                              static_cast<unsigned long long>(total));
  // Two 20-digit numbers make 43 characters, so 48 always suffice; a negative error result becomes
  // an empty text.
  c.size = static_cast<std::size_t>(std::max(written, 0));
  return c;
}

}  // namespace talvio::sync
