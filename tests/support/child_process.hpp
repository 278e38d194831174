#pragma once
// What the fixtures that start real services (devserver, tinyproxy) share about their child.
#include <spawn.h>
#include <sys/types.h>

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

// SIGTERM, then a bounded wait, then SIGKILL: a stuck child never hangs a test run.
void terminate_child(pid_t pid);

}  // namespace talvio::test
