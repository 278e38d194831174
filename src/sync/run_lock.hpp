#pragma once
// One synchronisation at a time over the software directory: two updaters started together
// would otherwise each delete, in their clean phase, the temporary file the other is writing.
// An flock on a descriptor of the software directory itself: no file to create, no write
// permission needed, nothing that can be deleted from under the lock, and the kernel lets it
// go when the holder ends, however it ends, so a killed updater never leaves the next one
// waiting.
#include <string>

namespace talvio::sync {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock if no other process holds it. True when the run may go on: the lock is
  // held, or none can be had here (a file system without locks, a directory that cannot be
  // opened), and then unavailable() says why. A missing lock never stops a run. Creates the
  // software directory when missing.
  bool try_take();
  // Held, or given up for good.
  bool settled() const { return fd_ >= 0 || unavailable_ != 0; }
  // The errno value that left the run without a lock; 0 when it has one.
  int unavailable() const { return unavailable_; }
  void release();

 private:
  int fd_ = -1;
  int unavailable_ = 0;
};

}  // namespace talvio::sync
