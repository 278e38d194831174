#include "sync/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/fatal_error.hpp"
#include "sync/sha1.hpp"

namespace talvio::sync {

namespace {

// Streams the file through the digest: memory stays flat whatever the file's size. For a
// regular file of `known_size` bytes, a read that gives less than asked once that many have
// come has reached the end, so a small file takes one read rather than two; a short read
// before it (a network file system may give one) just goes on.
// A raised `stop` ends the reading early with an empty digest (no use for it any more).
// Closes `fd`.
constexpr std::uint64_t kUnknownSize = UINT64_MAX;
std::string sha1_of_fd(int fd, const std::string& path, std::uint64_t known_size, StopFlags stop) {
  thread_local Sha1 s;
  s.restart();
  thread_local std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    if (stop.raised()) {
      ::close(fd);
      return {};
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FatalError("Failed to read the file " + path, errno_text(err));
    }
    if (n == 0) break;
    s.add(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    if (total >= known_size && static_cast<std::size_t>(n) < buf.size()) break;
  }
  ::close(fd);
  return s.hex();
}

std::string sha1_of_file(const std::string& path, std::uint64_t known_size, StopFlags stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FatalError("Failed to read the file " + path, errno_text(errno));
  return sha1_of_fd(fd, path, known_size, stop);
}

}  // namespace

bool up_to_date(const std::string& local, const EntryRef& entry, StopFlags stop, int base) {
  const int at = base >= 0 ? base : AT_FDCWD;
  const char* path = base >= 0 ? entry.path->c_str() : local.c_str();
  // Opened, then looked at: one walk of the path instead of two. Without blocking, so that a
  // FIFO at the path cannot hold the open.
  int fd = ::openat(at, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    // Missing, or there but not to be opened: the metadata decides, then reading says why.
    if (::fstatat(at, path, &st, 0) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
    return sha1_of_file(local, S_ISREG(st.st_mode) ? entry.size : kUnknownSize, stop) ==
           *entry.sha1;
  }
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != entry.size) {
    ::close(fd);
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (!regular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sha1_of_fd(fd, local, regular ? entry.size : kUnknownSize, stop) == *entry.sha1;
}

CheckAhead::CheckAhead(const Json& files, std::string software_dir,
                       const std::atomic<bool>& cancelled)
    : files_(files), dir_(std::move(software_dir)), cancelled_(cancelled),
      base_(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), slots_(files.size()) {
  thread_ = std::thread([this] {
    while (!stopped() && work_one()) {
    }
  });
}

CheckAhead::~CheckAhead() {
  stop_ = true;
  thread_.join();  // stops within one read of a file
  if (base_ >= 0) ::close(base_);
}

const EntryRef& CheckAhead::entry(std::size_t i) {
  Slot& slot = slots_[i];
  std::size_t untaken = i;
  if (next_.compare_exchange_strong(untaken, i + 1) && read(slot, i)) own_ = i;
  for (;;) {
    const int state = slot.state.load(std::memory_order_acquire);
    if (state == kInvalid) std::rethrow_exception(slot.error);
    if (state != kPending) return slot.entry;
    if (!work_one()) slot.state.wait(kPending, std::memory_order_acquire);
  }
}

bool CheckAhead::verdict(std::size_t i) {
  Slot& slot = slots_[i];
  if (own_ == i) {
    own_ = kNone;
    check(slot);
  }
  for (;;) {
    const int state = slot.state.load(std::memory_order_acquire);
    if (state == kFailed || state == kInvalid) std::rethrow_exception(slot.error);
    if (state == kUpToDate || state == kStale) return state == kUpToDate;
    if (!work_one()) slot.state.wait(state, std::memory_order_acquire);
  }
}

bool CheckAhead::work_one() {
  const std::size_t i = next_.fetch_add(1);
  if (i >= slots_.size()) return false;
  Slot& slot = slots_[i];
  // An entry that does not read stops its own step before the verdict is asked for.
  if (read(slot, i)) check(slot);
  return true;
}

bool CheckAhead::read(Slot& slot, std::size_t i) {
  try {
    slot.entry = read_entry(files_, i);
  } catch (...) {
    slot.error = std::current_exception();
    publish(slot, kInvalid);
    return false;
  }
  publish(slot, kRead);
  return true;
}

void CheckAhead::check(Slot& slot) {
  int state;
  try {
    state = up_to_date(dir_ + *slot.entry.path, slot.entry, {&stop_, &cancelled_}, base_)
                ? kUpToDate
                : kStale;
  } catch (...) {
    slot.error = std::current_exception();
    state = kFailed;
  }
  publish(slot, state);
}

void CheckAhead::publish(Slot& slot, int state) {
  slot.state.store(state, std::memory_order_release);
  slot.state.notify_all();
}

}  // namespace talvio::sync
