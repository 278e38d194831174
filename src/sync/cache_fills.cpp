// The fills of the shared cache: their names, locks and take-overs, and their removal.
#include "sync/cache_fills.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/lines.hpp"
#include "sync/share_calls.hpp"

namespace talvio::sync {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

// The magic numbers of cifs and smb3 mounts, which <linux/magic.h> does not give.
constexpr unsigned long kCifsMagic = 0xFF534D42, kSmb2Magic = 0xFE534D42;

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

// A name of this process's own for a fill of `digest`, never an announced one.
std::string unique_fill_name(const std::string& digest) {
  static std::atomic<unsigned> serial{0};
  static const unsigned long long salt = std::random_device{}();
  return ".fill-" + digest + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(serial++) + "-" + std::to_string(salt);
}

bool lock_whole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// A new file of this user under a unique name, readable by every user whatever this one's mask.
// A share that keeps no owners refuses the change of mode: the mount's mode then stands,
// which does while it lets every user read.
Fd new_fill_file(int dir, const std::string& temp) {
  Fd out(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return out;
  struct stat st {};
  if (::fchmod(out.get(), 0644) != 0 &&
      (::fstat(out.get(), &st) != 0 || (st.st_mode & 0444) != 0444)) {
    unlink_name(dir, temp);
    return Fd();
  }
  return out;
}

// Whether the file the descriptor reads is gone from the share (its last name removed, on this
// computer or another), asking the server: -1 when it cannot tell.
int gone_from_share(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK | STATX_SIZE, &sx) != 0)
    return errno == ESTALE || errno == ENOENT ? 1 : -1;
  return sx.stx_nlink == 0 ? 1 : 0;
}

class FollowedFill : public CacheBody {
 public:
  FollowedFill(Fd file, std::uint64_t size, bool remote)
      : file_(std::move(file)), size_(size), remote_(remote) {
    const auto now = std::chrono::steady_clock::now();
    seen_.push_back({now, 0});
    looked_ = grew_ = now;
  }
  std::optional<std::string_view> next_piece_view() override {
    if (offset_ == size_) return std::nullopt;
    if (buffer_.empty()) buffer_.resize(kPiece);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (stalled(now)) throw FillLost(true);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset_, kPiece));
      int n = read_at(file_.get(), buffer_.data(), want, offset_);
      if (n < 0) {
        // A file removed on another computer reads as stale on a network share.
        if (remote_ && errno == ESTALE) throw FillLost(false);
        throw BodyError("cannot read the cached file");
      }
      if (n > 0) return advance(n, now);
      if (cancelled_) throw BodyError("cancelled");
      if (remote_) {
        if (now - looked_ >= kShareLook) {
          // The client keeps the size it saw: the server is asked, and a grown file read anew.
          looked_ = now;
          if (gone_from_share(file_.get()) == 1) {
            n = read_at(file_.get(), buffer_.data(), want, offset_);
            if (n > 0) return advance(n, now);
            throw FillLost(false);
          }
          continue;
        }
      } else if (write_locked(file_.get()) <= 0) {
        // The last bytes may have come just before the lock went.
        n = read_at(file_.get(), buffer_.data(), want, offset_);
        if (n > 0) return advance(n, now);
        throw FillLost(false);
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  void cancel() override { cancelled_ = true; }

 private:
  struct Seen {
    std::chrono::steady_clock::time_point at;
    std::uint64_t offset;
  };

  std::string_view advance(int n, std::chrono::steady_clock::time_point now) {
    offset_ += static_cast<std::uint64_t>(n);
    grew_ = now;
    if (now - seen_.back().at >= std::chrono::milliseconds(100)) seen_.push_back({now, offset_});
    return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
  }

  // Whether the last window of kFillStall grew less than the floor. Every window counts, so
  // growth, however small, never restarts the bound, and a filler that stops is taken over one
  // window after its last byte.
  bool stalled(std::chrono::steady_clock::time_point now) {
    while (seen_.size() > 1 && now - seen_[1].at >= kFillStall) seen_.pop_front();
    const Seen& first = seen_.front();
    if (now - grew_ >= kFillStall) return true;
    return now - first.at >= kFillStall && offset_ - first.offset < kFillFloor * kFillStall.count();
  }

  Fd file_;
  std::uint64_t size_;
  bool remote_;
  std::uint64_t offset_ = 0;
  std::deque<Seen> seen_;  // the offsets read, about every 100 ms, over the last window
  std::chrono::steady_clock::time_point looked_, grew_;
  std::string buffer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::string fill_name(const std::string& digest, int generation) {
  return ".fill-" + digest + "." + std::to_string(generation);
}

Share share_of(int dir) {
  struct statfs fs {};
  if (::fstatfs(dir, &fs) != 0) return {};
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == NFS_SUPER_MAGIC) return {true, true, true};
  if (type == kCifsMagic || type == kSmb2Magic || type == SMB_SUPER_MAGIC)
    return {true, false, false};
  return {};
}

CacheFill::CacheFill(std::shared_ptr<Fd> dir, Fd file, std::string name, std::string digest,
                     std::uint64_t size, const Share& share)
    : dir_(std::move(dir)), file_(std::move(file)), digest_(std::move(digest)), size_(size),
      share_(share) {
  remember(this, dir_->get(), std::move(name));
}

CacheFill::~CacheFill() { give_up(); }

void CacheFill::rename_to(std::string name) { remember(this, dir_->get(), std::move(name)); }

void CacheFill::write(std::string_view bytes) {
  if (!file_.valid()) return;
  if (write_all(file_.get(), bytes) != 0) return give_up();
  written_ += bytes.size();
  if (share_.remote) {
    // A share's client keeps the bytes until writeback, seconds later: the followers on other
    // computers would see nothing grow.
    const auto now = std::chrono::steady_clock::now();
    if (now - pushed_ >= kSharePush) {
      pushed_ = now;
      start_writeback();
    }
  }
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
    if (!share_.remote &&
        ::renameat2(dir, name.c_str(), dir, entry.c_str(), RENAME_NOREPLACE) == 0) {
      file_.reset();
      return;
    }
    int err = share_.remote ? EINVAL : errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // No such rename here (NFS, SMB): a link, which never replaces either, then the fill's
      // name goes. Where it cannot, the entry goes again: one name for one file. On a share
      // the file is closed first: a name removed while its file is open on this computer
      // would stay on the server as a `.nfs…` name until the close.
      if (::linkat(dir, name.c_str(), dir, entry.c_str(), 0) == 0) {
        if (share_.remote) file_.reset();
        if (!unlink_name(dir, name)) {
          unlink_name(dir, entry);
          if (!file_.valid()) return;  // the name, closed, holds the whole file: nothing worse
          remember(this, dir, name);
          return give_up();
        }
        file_.reset();
        // The fills it took over, left by a computer switched off, go now: nobody else is
        // told of the entry but those who look for it.
        if (share_.remote) remove_share_fills(dir, digest_, share_);
        return;
      }
      err = errno;
    }
    if (err != EEXIST) break;
    // Taken: by an entry that may be right (another fill of it ended first), or by a file
    // passed over, which this one goes beside.
    struct stat st {};
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == size_ && trusted(origin_of(st)))
      break;
  }
  remember(this, dir, name);
  give_up();
}

void CacheFill::give_up() {
  if (!file_.valid()) return;
  const std::string name = take_name(this);
  if (share_.remote) {
    // Closed first, as above: the name then goes for good.
    file_.reset();
    if (!name.empty()) unlink_name(dir_->get(), name);
    return;
  }
  // A name that stays is a dead fill to every other user, and holds nothing.
  if (!name.empty() && !unlink_name(dir_->get(), name)) (void)!::ftruncate(file_.get(), 0);
  file_.reset();
}

void give_up_every_fill() {
  // A share that does not answer holds the end no longer than any other call of the cache;
  // one found dead holds it not at all.
  bounded(
      [] {
        auto& f = fill_names();
        std::lock_guard lock(f.mutex);
        for (auto& [fill, where] : f.names) unlink_name(where.first, where.second);
        f.names.clear();
      },
      any_share_dead() ? std::chrono::milliseconds(0) : kShareBound);
}

int write_locked(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

bool locks_refused(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

std::shared_ptr<HttpResponse> follow_fill(Fd file, std::uint64_t size, bool remote) {
  return std::make_shared<FollowedFill>(std::move(file), size, remote);
}

Claim claim_fill(const std::shared_ptr<Fd>& dir, const std::string& digest, int generation,
                 std::uint64_t size, const Share& share, std::shared_ptr<CacheFill>& fill) {
  const std::string name = fill_name(digest, generation);
  if (share.remote) {
    // No lock to take first: the name is the new file's from the start.
    Fd out = new_fill_file(dir->get(), name);
    if (!out.valid()) return errno == EEXIST ? Claim::Exists : Claim::Failed;
    fill = std::make_shared<CacheFill>(dir, std::move(out), name, digest, size, share);
    return Claim::Taken;
  }
  const std::string temp = unique_fill_name(digest);
  Fd out = new_fill_file(dir->get(), temp);
  if (!out.valid()) return Claim::Failed;
  if (!lock_whole(out.get())) {
    if (!locks_refused(errno)) {
      unlink_name(dir->get(), temp);
      return Claim::Failed;
    }
    fill = std::make_shared<CacheFill>(dir, std::move(out), temp, digest, size, share);
    return Claim::NoLocks;
  }
  fill = std::make_shared<CacheFill>(dir, std::move(out), temp, digest, size, share);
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
                                     std::uint64_t size, const Share& share) {
  const std::string temp = unique_fill_name(digest);
  Fd out = new_fill_file(dir->get(), temp);
  if (!out.valid()) return nullptr;
  return std::make_shared<CacheFill>(dir, std::move(out), temp, digest, size, share);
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

namespace {

// Each regular file under a fill name of `digest`, in the names' order.
template <class F>
void each_fill(int dir, const std::string& digest, F&& f) {
  for (int g = 0; g < kGenerations; ++g) {
    const std::string name = fill_name(digest, g);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;  // fills take the names in order
      continue;
    }
    if (S_ISREG(st.st_mode)) f(name, st);
  }
}

}  // namespace

void remove_dead_fills(int dir, const std::string& digest) {
  // A live one keeps its lock.
  each_fill(dir, digest, [dir](const std::string& name, const struct stat& st) {
    remove_dead_fill(dir, name, st);
  });
}

void remove_share_fills(int dir, const std::string& digest, const Share& share) {
  const uid_t me = ::geteuid();
  each_fill(dir, digest, [&](const std::string& name, const struct stat& st) {
    if (!share.owners_kept || st.st_uid == me) unlink_name(dir, name);
  });
}

}  // namespace talvio::sync
