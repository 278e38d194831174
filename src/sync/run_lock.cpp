#include "sync/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "storage/dirs.hpp"

namespace talvio::sync {

bool RunLock::try_take() {
  if (settled()) return true;
  const std::string dir = software_directory();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;  // a failure shows in the open below
    std::filesystem::create_directories(dir, ec);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    unavailable_ = errno;
    return true;
  }
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    unavailable_ = err;  // ENOLCK, EOPNOTSUPP, EINVAL, EBADF on some network file systems
    return true;
  }
  fd_ = fd;
  return true;
}

void RunLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor lets the lock go
  fd_ = -1;
}

}  // namespace talvio::sync
