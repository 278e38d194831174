#pragma once
// Looking inside a Command in tests.
#include <vector>

#include "core/command.hpp"

namespace talvio::test {

// Runs every task of the command at once, in order (the 100 ms sleeps included), and returns
// their messages.
std::vector<Message> run_tasks(const Command& command);
// The ids of the windows the command opens / closes.
std::vector<WindowId> opened(const Command& command);
std::vector<WindowId> closed(const Command& command);

template <typename T>
const T* as(const Message& m) {
  return std::get_if<T>(&m);
}

}  // namespace talvio::test
