#pragma once
// One synchronisation at a time over the software directory: two updaters started together
// would otherwise each delete, in their clean phase, the temporary file the other is writing.
// An flock on a file in the main directory: the kernel lets it go when the holder ends, however
// it ends, so a killed updater never leaves the next one waiting.
#include <string>

namespace talvio::sync {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock if no other process holds it; true when held. Creates the main directory
  // and the lock file when missing; a failure there is a fatal stop.
  bool try_take();
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace talvio::sync
