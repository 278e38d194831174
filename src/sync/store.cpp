#include "sync/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "sync/failures.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens the directory that will hold `path`, creating what is missing (0777 before the
// mask). Components below the software directory are opened without following links, so a
// link planted inside it can never redirect a write outside.
Fd open_parent(const std::string& software_dir, const std::vector<std::string>& comps) {
  std::error_code ec;
  std::filesystem::create_directories(software_dir, ec);
  if (ec) fail(PARENTS_FAILED, ec.value());
  Fd dir(::open(software_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail(PARENTS_FAILED, errno);
  for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
    const char* name = comps[k].c_str();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), name, flags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) fail(PARENTS_FAILED, errno);
      fd = ::openat(dir.get(), name, flags);
    }
    if (fd < 0) {
      // A link in the way is refused; O_DIRECTORY makes that ENOTDIR, which would send the
      // reader looking for a file. ELOOP is what the refusal to follow a link says.
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      fail(PARENTS_FAILED, err);
    }
    dir = Fd(fd);
  }
  return dir;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(WRITE_FAILED, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_mode_755(int fd) {
  while (::fchmod(fd, 0755) != 0) {
    if (errno != EINTR) fail(CHMOD_FAILED, errno);
  }
}

}  // namespace

void store_file(const std::string& software_dir, const std::string& path,
                std::string_view bytes) {
  const auto comps = components(path);
  Fd dir = open_parent(software_dir, comps);
  const std::string& name = comps.back();

  // An existing target must be writable, as it would be if it were truncated in place
  // (a read-only file or a directory in the way is refused). A link is replaced, not followed.
  struct stat st {};
  bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  bool is_link = exists && S_ISLNK(st.st_mode);
  if (exists && !is_link) {
    Fd probe(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (probe.get() < 0) fail(CREATE_FAILED, errno);
  }

  static std::atomic<unsigned> serial{0};
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temp = ".talvio-partial-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    out = Fd(::openat(dir.get(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) {
    // No room for a temporary file (a read-only directory holding a writable file):
    // truncate the file in place instead.
    int err = errno;
    if (!exists || is_link) fail(CREATE_FAILED, err);
    Fd in_place(::openat(dir.get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (in_place.get() < 0) fail(CREATE_FAILED, errno);
    write_all(in_place.get(), bytes);
    set_mode_755(in_place.get());
    if (::close(in_place.release()) != 0) fail(WRITE_FAILED, errno);
    return;
  }

  try {
    write_all(out.get(), bytes);
    set_mode_755(out.get());
    if (::close(out.release()) != 0) fail(WRITE_FAILED, errno);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
      fail(CREATE_FAILED, errno);
  } catch (...) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
}

}  // namespace talvio::sync
