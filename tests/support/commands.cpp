/*
 * Walks a command's actions in order and picks out one kind with std::get_if, running tasks on the
 * spot and collecting window ids. Other kinds are skipped, so a command without a match gives an
 * empty vector.
 */
#include "support/commands.hpp"

namespace talvio::test {

std::vector<Message> run_tasks(const Command& command) {
  std::vector<Message> out;
  for (const auto& a : command.actions)
    if (const auto* t = std::get_if<action::RunTask>(&a)) out.push_back(t->task());
  return out;
}

std::vector<WindowId> opened(const Command& command) {
  std::vector<WindowId> out;
  for (const auto& a : command.actions)
    if (const auto* o = std::get_if<action::OpenWindow>(&a)) out.push_back(o->id);
  return out;
}

std::vector<WindowId> closed(const Command& command) {
  std::vector<WindowId> out;
  for (const auto& a : command.actions)
    if (const auto* c = std::get_if<action::CloseWindow>(&a)) out.push_back(c->id);
  return out;
}

}  // namespace talvio::test
