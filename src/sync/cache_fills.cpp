// The fills of the shared cache: their names, locks and take-overs, and their removal.
#include "sync/cache_fills.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/lines.hpp"

namespace talvio::sync {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

// The names of this process's fills, by fill: whoever takes a name out removes it, once.
// Never destroyed: threads left to finish the cache's work may outlive the statics.
struct FillNames {
  std::mutex mutex;
  std::map<const CacheFill*, std::pair<int, std::string>> names;  // the directory, the name
};
FillNames& fill_names() {
  static FillNames* names = [] {
    at_termination(give_up_every_fill);
    return new FillNames;
  }();
  return *names;
}

void remember(const CacheFill* fill, int dir, std::string name) {
  auto& f = fill_names();
  std::lock_guard lock(f.mutex);
  f.names[fill] = {dir, std::move(name)};
}

// The name of `fill`, taken out: empty when it has none (or it was removed already).
std::string take_name(const CacheFill* fill) {
  auto& f = fill_names();
  std::lock_guard lock(f.mutex);
  auto it = f.names.find(fill);
  if (it == f.names.end()) return {};
  std::string name = std::move(it->second.second);
  f.names.erase(it);
  return name;
}

// Removes a name, its result checked: false when it stays.
bool unlink_name(int dir, const std::string& name) {
  return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

std::string unique_suffix() {
  static std::atomic<unsigned> serial{0};
  static const unsigned long long salt = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" + std::to_string(salt);
}

bool lock_whole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// A new file of this user under a unique name, readable by every user whatever this one's mask.
Fd new_fill_file(int dir, const std::string& temp) {
  Fd out(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return out;
  if (::fchmod(out.get(), 0644) != 0) {
    unlink_name(dir, temp);
    return Fd();
  }
  return out;
}

class FollowedFill : public CacheBody {
 public:
  FollowedFill(Fd file, std::uint64_t size, uid_t owner)
      : file_(std::move(file)), size_(size), owner_(owner),
        window_start_(std::chrono::steady_clock::now()) {}
  std::optional<std::string_view> next_piece_view() override {
    if (offset_ == size_) return std::nullopt;
    if (buffer_.empty()) buffer_.resize(kPiece);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now - window_start_ >= kFillStall) {
        // Growth, however small, does not reset the bound: the window's must reach the floor.
        if (offset_ - window_offset_ < kFillFloor * kFillStall.count()) throw FillLost(owner_);
        window_start_ = now;
        window_offset_ = offset_;
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset_, kPiece));
      int n = read_at(file_.get(), buffer_.data(), want, offset_);
      if (n < 0) throw BodyError("cannot read the cached file");
      if (n > 0) return advance(n);
      if (cancelled_) throw BodyError("cancelled");
      const int locked = write_locked(file_.get());
      if (locked <= 0) {
        // The last bytes may have come just before the lock went.
        n = read_at(file_.get(), buffer_.data(), want, offset_);
        if (n > 0) return advance(n);
        throw FillLost(std::nullopt);
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::string_view advance(int n) {
    offset_ += static_cast<std::uint64_t>(n);
    return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
  }

  Fd file_;
  std::uint64_t size_;
  uid_t owner_;
  std::uint64_t offset_ = 0;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_offset_ = 0;
  std::string buffer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::string fill_name(const std::string& digest, int generation) {
  return ".fill-" + digest + "." + std::to_string(generation);
}

CacheFill::CacheFill(std::shared_ptr<Fd> dir, Fd file, std::string name, std::string digest,
                     std::uint64_t size)
    : dir_(std::move(dir)), file_(std::move(file)), digest_(std::move(digest)), size_(size) {
  remember(this, dir_->get(), std::move(name));
}

CacheFill::~CacheFill() { give_up(); }

void CacheFill::rename_to(std::string name) { remember(this, dir_->get(), std::move(name)); }

void CacheFill::write(std::string_view bytes) {
  if (!file_.valid()) return;
  if (write_all(file_.get(), bytes) != 0) return give_up();
  written_ += bytes.size();
}

void CacheFill::start_writeback() {
  if (file_.valid()) ::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool CacheFill::make_durable() { return file_.valid() && ::fdatasync(file_.get()) == 0; }

void CacheFill::become_entry(const Trusted& trusted) {
  if (!file_.valid()) return;
  const std::string name = take_name(this);
  if (name.empty()) return give_up();  // removed at an ending signal
  const int dir = dir_->get();
  for (int k = 0; k < kEntryNames; ++k) {
    const std::string entry = entry_name(digest_, k);
    if (::renameat2(dir, name.c_str(), dir, entry.c_str(), RENAME_NOREPLACE) == 0) {
      file_.reset();
      return;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // No such rename here (NFS): a link, which never replaces either, then the fill's name
      // goes. Where it cannot, the entry goes again: one name for one file.
      if (::linkat(dir, name.c_str(), dir, entry.c_str(), 0) == 0) {
        if (!unlink_name(dir, name)) {
          unlink_name(dir, entry);
          remember(this, dir, name);
          return give_up();
        }
        file_.reset();
        return;
      }
      err = errno;
    }
    if (err != EEXIST) break;
    // Taken: by an entry that may be right (another fill of it ended first), or by an owner
    // passed over, whose name this one goes beside.
    struct stat st {};
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == size_ && trusted(st.st_uid))
      break;
  }
  remember(this, dir, name);
  give_up();
}

void CacheFill::give_up() {
  if (!file_.valid()) return;
  const std::string name = take_name(this);
  // A name that stays is a dead fill to every other user, and holds nothing.
  if (!name.empty() && !unlink_name(dir_->get(), name)) (void)!::ftruncate(file_.get(), 0);
  file_.reset();
}

void give_up_every_fill() {
  auto& f = fill_names();
  std::lock_guard lock(f.mutex);
  for (auto& [fill, where] : f.names) unlink_name(where.first, where.second);
  f.names.clear();
}

int write_locked(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

bool locks_refused(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

std::shared_ptr<HttpResponse> follow_fill(Fd file, std::uint64_t size, uid_t owner) {
  return std::make_shared<FollowedFill>(std::move(file), size, owner);
}

Claim claim_fill(const std::shared_ptr<Fd>& dir, const std::string& digest, int generation,
                 std::uint64_t size, std::shared_ptr<CacheFill>& fill) {
  const std::string temp = ".fill-" + digest + "-" + unique_suffix();
  Fd out = new_fill_file(dir->get(), temp);
  if (!out.valid()) return Claim::Failed;
  if (!lock_whole(out.get())) {
    if (!locks_refused(errno)) {
      unlink_name(dir->get(), temp);
      return Claim::Failed;
    }
    fill = std::make_shared<CacheFill>(dir, std::move(out), temp, digest, size);
    return Claim::NoLocks;
  }
  fill = std::make_shared<CacheFill>(dir, std::move(out), temp, digest, size);
  const std::string name = fill_name(digest, generation);
  if (::linkat(dir->get(), temp.c_str(), dir->get(), name.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      fill.reset();
      return Claim::Exists;
    }
    // No hard links here: nothing to announce with, so each user fills on their own.
    return Claim::NoLocks;
  }
  fill->rename_to(name);
  // The unique name must go: left, it would be a second name of the entry.
  if (!unlink_name(dir->get(), temp)) {
    fill.reset();
    return Claim::Failed;
  }
  return Claim::Taken;
}

std::shared_ptr<CacheFill> lone_fill(const std::shared_ptr<Fd>& dir, const std::string& digest,
                                     std::uint64_t size) {
  const std::string temp = ".fill-" + digest + "-" + unique_suffix();
  Fd out = new_fill_file(dir->get(), temp);
  if (!out.valid()) return nullptr;
  return std::make_shared<CacheFill>(dir, std::move(out), temp, digest, size);
}

bool remove_dead_fill(int dir, const std::string& name, const struct stat& seen) {
  if (seen.st_uid != ::geteuid()) return false;
  Fd file(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || st.st_ino != seen.st_ino ||
      st.st_dev != seen.st_dev || !lock_whole(file.get()))
    return false;
  // Locked now by this user alone: the name is removed only while it is still this file's.
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino)
    return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

void remove_dead_fills(int dir, const std::string& digest) {
  for (int g = 0; g < kGenerations; ++g) {
    const std::string name = fill_name(digest, g);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;  // fills take the names in order
      continue;
    }
    if (S_ISREG(st.st_mode)) remove_dead_fill(dir, name, st);  // a live one keeps its lock
  }
}

}  // namespace talvio::sync
