#pragma once
// How tests start their children: the real services (devserver, tinyproxy, squid) and the
// programs they run to their end (curl).
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace talvio::test {

// Spawn attributes under which the child starts with no blocked signals and default
// handlers, whatever the test's threads have set up, so that SIGTERM stops it.
struct CleanSignals {
  posix_spawnattr_t value;
  CleanSignals();
  ~CleanSignals();
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
};

// Starts `argv` (a bare name is looked up in PATH) with clean signals; `redirect` adds the file
// actions that say where its output goes. Throws std::runtime_error when it cannot start.
pid_t spawn_child(std::vector<std::string> argv,
                  const std::function<void(posix_spawn_file_actions_t*)>& redirect);

// A child started with its standard output on a pipe; its standard error stays ours.
struct Spawned {
  pid_t pid;
  int out;  // the reading end of the child's standard output
};
Spawned spawn_with_output(std::vector<std::string> argv);

// Runs a program (such as curl) to its end; a bare name is looked up in PATH. Returns its exit
// status (-1 when a signal ended it) and its standard output.
std::pair<int, std::string> run_program(std::vector<std::string> argv);

// A loopback port nobody listens on at the moment of asking.
int free_loopback_port();
// Whether something accepts connections on the loopback port.
bool accepts(int port);
// Starts `argv` in the foreground with its output appended to `log_file` and waits (bounded)
// until `port` accepts connections. Returns the child, or -1 when it ended or never listened.
pid_t start_listening(std::vector<std::string> argv, const std::string& log_file, int port);

// SIGTERM, then a bounded wait, then SIGKILL: a stuck child never hangs a test run.
void terminate_child(pid_t pid);

}  // namespace talvio::test
