#pragma once
// The synchronisation's numbered lines on standard output.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace talvio::sync {

// Lines reach a terminal as they are written (the C library flushes it by line). Into a file
// or a pipe they go by blocks, flushed at the latest 50 ms after a line was written (by say(),
// or else by a flusher thread, so that a long hash holds nothing back), by this before every
// wait for the network, and at the end: a check of thousands of files would otherwise spend
// a third of its time in writes.
void flush_lines();

// One line from its parts, written as they are: no text is put together for it.
void say(std::initializer_list<std::string_view> parts);

// Makes SIGTERM, SIGINT and SIGHUP write out the lines still in the block before they end
// the process as they would have (same signal, so the same exit status).
void keep_lines_at_termination();

// "[  7/120]": the number right-aligned in at least three columns.
struct Counter {
  char text[48];
  std::size_t size;
  operator std::string_view() const { return {text, size}; }
};
Counter counter(std::uint64_t n, std::uint64_t total);

// The indent of the lines that follow a numbered line ("Downloaded to", "Deleted").
inline const std::string INDENT(10, ' ');

}  // namespace talvio::sync
