#include "sync/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "storage/dirs.hpp"
#include "sync/failures.hpp"

namespace talvio::sync {

bool RunLock::try_take() {
  if (fd_ >= 0) return true;
  const std::string dir = main_directory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail(LOCK_FAILED, ec.value());
  const std::string path = dir + "sync.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(LOCK_FAILED, errno);
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    fail(LOCK_FAILED, err);
  }
  fd_ = fd;
  return true;
}

void RunLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor lets the lock go
  fd_ = -1;
}

}  // namespace talvio::sync
