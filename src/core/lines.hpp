#pragma once
// The program's diagnostic lines: standard output for what happens, standard error for what
// went wrong. Every line goes through here, so that their order, their flushing and what
// happens to them when the process is ended hold for all of them.
#include <functional>
#include <initializer_list>
#include <string_view>

namespace talvio {

// Lines reach a terminal as they are written (the C library flushes it by line). Into a file
// or a pipe they go by blocks, flushed at the latest 50 ms after a line was written (by say(),
// or else by a flusher thread, so that a long hash holds nothing back), by this before every
// wait for the network, and at the end: a check of thousands of files would otherwise spend
// a third of its time in writes.
void flush_lines();

// One line on standard output, from its parts written as they are: no text is put together
// for it.
void say(std::initializer_list<std::string_view> parts);
void say(std::string_view line);

// One line on standard error, at once, after the standard output lines written before it.
void say_error(std::initializer_list<std::string_view> parts);
void say_error(std::string_view line);

// Makes SIGTERM, SIGINT and SIGHUP write out the lines still in the block before they end
// the process as they would have (same signal, so the same exit status).
void keep_lines_at_termination();

// Output held elsewhere that must go out after the lines when an ending signal comes, within
// the same deadline: `write` runs on the flusher thread, then the process ends. An empty
// function removes it. Never called while holding a lock that `write` takes.
void also_at_termination(std::function<void()> write);

// Work that must be done before an ending signal ends the process (removing what a step left
// half-made), within the same deadline: `hook` runs on the flusher thread after the output
// above. Each hook is kept for the process's life; a few at most.
void at_termination(void (*hook)());

}  // namespace talvio
