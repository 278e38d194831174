// Where a stale file's bytes come from: an entry, a fill followed, or the service with a
// fill of this run's own, within the room the software directory keeps.
#include "sync/shared_cache.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvio::sync {

namespace {

// Fills open at once, each holding a descriptor; past this, files are not copied.
constexpr std::size_t kMaxFills = 64;

// `path`, or the nearest directory above it that exists.
std::string existing(std::string path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    path.resize(slash + 1);
  }
}

// A tmpfs or ramfs has a size of its own, shared with no other mount.
bool space_of_its_own(const struct statfs& fs) {
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Whether the cache's files take the software directory's room. Different devices are not
// enough to tell (btrfs subvolumes, ZFS datasets, thin volumes share one pool): only a file
// system with a size of its own on either side is known apart.
bool may_share_space(int cache_dir, const std::string& software_dir) {
  struct stat cache {}, software {};
  if (::fstat(cache_dir, &cache) != 0 || ::stat(software_dir.c_str(), &software) != 0)
    return true;
  if (cache.st_dev == software.st_dev) return true;
  struct statfs cache_fs {}, software_fs {};
  if (::fstatfs(cache_dir, &cache_fs) != 0 || ::statfs(software_dir.c_str(), &software_fs) != 0)
    return true;
  return !space_of_its_own(cache_fs) && !space_of_its_own(software_fs);
}

std::uint64_t free_bytes(const struct statvfs& fs) {
  return std::uint64_t(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

SharedCache::SharedCache(const std::string& dir, const std::string& software_dir)
    : software_dir_(software_dir),
      writer_(CacheWriter::make(
          [trust = trust_](const Origin& origin) { return trust->admits(origin); })) {
  if (dir.empty()) return;
  calls_ = std::make_shared<ShareCalls>(dir);
  struct Opened {
    std::shared_ptr<Fd> dir;
    bool shares_space = true, may_fill = true;
    Share share;
  };
  auto opened = calls_->call([dir, software_dir = software_dir_] {
    Opened o;
    o.dir = std::make_shared<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!o.dir->valid()) return o;
    o.shares_space = may_share_space(o.dir->get(), existing(software_dir));
    o.share = share_of(o.dir->get());
    // On a share that shows every file as the mount's user's, a sticky directory keeps this
    // user from removing even their own names: a fill could never become an entry, nor go.
    // Its entries are still read.
    struct stat st {};
    if (!o.share.owners_kept && (::fstat(o.dir->get(), &st) != 0 ||
                                 ((st.st_mode & S_ISVTX) && st.st_uid != ::geteuid())))
      o.may_fill = false;
    return o;
  });
  if (!opened || !opened->dir->valid()) return;
  dir_ = std::move(opened->dir);
  shares_space_ = opened->shares_space;
  share_ = opened->share;
  trust_->by_owner = share_.owners_kept;
  may_fill_ = opened->may_fill;
}

SharedCache::~SharedCache() { writer_->let_go(); }

bool SharedCache::Trust::admits(const Origin& origin) {
  std::lock_guard lock(mutex);
  return by_owner ? distrusted.count(origin.owner) == 0
                  : passed.count({origin.dev, origin.ino}) == 0;
}

void SharedCache::distrust(const Origin& origin) {
  std::lock_guard lock(trust_->mutex);
  if (trust_->by_owner)
    trust_->distrusted.insert(origin.owner);
  else
    trust_->passed.insert({origin.dev, origin.ino});
}

// The digest's entry, if it has one; this user's fills of it that died go then.
Source SharedCache::entry_of(const std::string& digest, std::uint64_t size) {
  FoundEntry found =
      open_entry(dir_->get(), digest, size, [this](const Origin& o) { return trusted(o); },
                 share_.remote ? &busy_ : nullptr);
  if (!found.body) return {};
  struct stat st {};
  if (::fstatat(dir_->get(), fill_name(digest, 0).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (share_.remote)
      remove_share_fills(dir_->get(), digest, share_);
    else if (st.st_uid == ::geteuid())
      remove_dead_fills(dir_->get(), digest);
  }
  return {Source::Kind::Entry, std::move(found.body), found.origin, nullptr};
}

// On NFS a fill's bytes are written through to the server, never left in the page cache:
// with its server gone, a dirty page waits for its writeback in a sleep nothing ends (in
// fdatasync, and in the close and unlock of the file at the process's end), where a write
// through waits in one that the process's end kills. (NFS takes any offset and length.)
std::shared_ptr<CacheFill> SharedCache::counted(std::shared_ptr<CacheFill> fill) {
  if (!fill) return fill;
  if (share_.nfs) {
    const int fd = fill->descriptor();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT);
  }
  writer_->opened();
  return fill;
}

// The body of an entry or of a fill followed, read within the bound. A followed fill's piece
// may wait for the fill's growth, up to two stall windows (growth in one resets it), while
// the share's server answers a statvfs (which no client answers from what it keeps).
Source SharedCache::read_in_bounds(Source found) {
  if (!found.body) return found;
  if (found.kind != Source::Kind::Follow) {
    found.body = bounded_body(calls_, std::move(found.body), kShareBound);
    return found;
  }
  auto probe = [dir = dir_] {
    return bounded(
        [dir] {
          struct statvfs fs {};
          if (::fstatvfs(dir->get(), &fs) != 0) throw 0;
        },
        kShareBound);
  };
  found.body = bounded_body(calls_, std::move(found.body), 2 * kFillStall + kShareBound, probe);
  return found;
}

Source SharedCache::find(const FileEntry& entry, std::uint64_t remaining) {
  if (!enabled()) return {};
  auto found = calls_->call([self = shared_from_this(), entry, remaining] {
    return self->find_now(entry, remaining);
  });
  return found ? read_in_bounds(std::move(*found)) : Source{};
}

Source SharedCache::fill_only(const FileEntry& entry, std::uint64_t remaining) {
  if (!enabled()) return {};
  auto found = calls_->call([self = shared_from_this(), entry, remaining] {
    return self->fill_only_now(entry, remaining);
  });
  return found ? std::move(*found) : Source{};
}

Source SharedCache::fill_only_now(const FileEntry& entry, std::uint64_t remaining) {
  Source service;
  const std::string digest = enabled() ? cache_name(entry.sha1) : std::string();
  if (!digest.empty() && room_for(entry.size, remaining))
    service.fill = counted(lone_fill(dir_, digest, entry.size, share_));
  return service;
}

// A share's client keeps that a name was not there (NFS for up to a minute): the directory
// asked of the server again makes it look the names up anew where the directory changed, so
// that a fill or an entry made on another computer meanwhile is seen.
void SharedCache::look_at_server() {
  struct statx sx {};
  (void)::statx(dir_->get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &sx);
}

Source SharedCache::find_now(const FileEntry& entry, std::uint64_t remaining) {
  Source service;
  if (!enabled()) return service;
  const std::string digest = cache_name(entry.sha1);
  if (digest.empty()) return service;
  if (share_.remote) look_at_server();
  busy_ = std::chrono::seconds(1);  // for the opens of this file's names
  if (Source e = entry_of(digest, entry.size); e.body) return e;
  const bool may_fill = room_for(entry.size, remaining);
  for (int g = 0; coordinate_ && g < kGenerations; ++g) {
    const std::string generation = fill_name(digest, g);
    // A name that comes and goes (a fill just ended, or just begun) is looked at again.
    for (int look = 0; look < 4; ++look) {
      Fd file = open_to_read(dir_->get(), generation, share_.remote ? &busy_ : nullptr,
                             share_.remote);
      if (!file.valid()) {
        if (errno != ENOENT) break;  // not ours to read: the next name
        if (Source e = entry_of(digest, entry.size); e.body) return e;
        if (!may_fill) return service;
        std::shared_ptr<CacheFill> fill;
        switch (claim_fill(dir_, digest, g, entry.size, share_, fill)) {
          case Claim::Taken:
            service.fill = counted(std::move(fill));
            return service;
          case Claim::Exists:
            // The server has the name that this computer's client said was not there.
            if (share_.remote) look_at_server();
            continue;
          case Claim::NoLocks:
            coordinate_ = false;
            service.fill = counted(std::move(fill));
            return service;
          case Claim::Failed:
            return service;
        }
      }
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) break;
      // An owner passed over is passed over by name: its fills are not even looked at.
      if (!trusted(origin_of(st))) break;
      // On a share, a fill is followed whatever its lock says: its growth tells.
      if (!share_.remote) {
        const int locked = write_locked(file.get());
        if (locked < 0) {
          if (locks_refused(errno)) coordinate_ = false;
          break;
        }
        if (locked == 0) {
          // Left by a filler that died or failed; or just renamed to the entry.
          if (Source e = entry_of(digest, entry.size); e.body) return e;
          file.reset();
          // This user's own leftover goes, and the name is free again.
          if (may_fill && remove_dead_fill(dir_->get(), generation, st)) continue;
          break;
        }
      }
      // On NFS, read around the page cache as the filler writes: a buffered read waits for a
      // filler's direct writes on this computer in a sleep that nothing ends.
      ::fcntl(file.get(), F_SETFL,
              (::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) | (share_.nfs ? O_DIRECT : 0));
      return {Source::Kind::Follow, follow_fill(std::move(file), entry.size, share_.remote),
              origin_of(st), nullptr};
    }
  }
  if (may_fill) service.fill = counted(lone_fill(dir_, digest, entry.size, share_));
  return service;
}

// Copies are made only where their names can go, while few are open, and, where the cache
// may share the software directory's space, while the room for every byte the run still
// writes stays free: the rest of its downloads, this copy, and the copies' bytes not yet
// written.
bool SharedCache::room_for(std::uint64_t size, std::uint64_t remaining) {
  if (!may_fill_ || writer_->open_fills() >= kMaxFills) return false;
  if (!shares_space_) return true;
  struct statvfs cache_fs {}, software_fs {};
  if (::fstatvfs(dir_->get(), &cache_fs) != 0 ||
      ::statvfs(existing(software_dir_).c_str(), &software_fs) != 0)
    return false;
  const std::uint64_t free = std::min(free_bytes(cache_fs), free_bytes(software_fs));
  return free >= remaining + size + writer_->queued_bytes() + kRoomMargin;
}

// A dead share gets no more bytes, and no fill of it becomes an entry. A direct write larger
// than one call to the server goes out as several at once, which may land out of order: a
// follower on another computer would read a hole as bytes. So each write is one call's.
void SharedCache::add(const std::shared_ptr<CacheFill>& fill, std::string_view piece) {
  if (!fill || calls_->dead()) return;
  constexpr std::size_t kDirectPiece = std::size_t(64) << 10;
  while (share_.nfs && piece.size() > kDirectPiece) {
    writer_->add(fill, piece.substr(0, kDirectPiece));
    piece.remove_prefix(kDirectPiece);
  }
  writer_->add(fill, piece);
}

void SharedCache::finish(std::shared_ptr<CacheFill> fill, bool verified) {
  if (fill) writer_->finish(std::move(fill), verified && !calls_->dead());
}

}  // namespace talvio::sync
