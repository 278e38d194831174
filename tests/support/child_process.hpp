#pragma once
// What the fixtures that start real services (devserver, tinyproxy, squid) share about their child.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>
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
