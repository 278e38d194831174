#include "sync/shared_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

namespace talvio::sync {

namespace {

constexpr std::size_t kPiece = std::size_t(1) << 20;
// Bytes waiting for the cache: past this, the cache is slower than the link, and the fill
// that would go beyond it is dropped.
constexpr std::uint64_t kQueueBudget = std::uint64_t(32) << 20;
// Fills open at once, each holding a descriptor; past this, files are not copied.
constexpr std::size_t kMaxFills = 64;
// Fills made durable together, each still holding its descriptor and lock.
constexpr std::size_t kBatch = 32;
// Names tried for one digest's fill: past them (a cache full of others' leftovers), this
// user downloads and fills on their own.
constexpr int kGenerations = 16;
constexpr auto kPoll = std::chrono::milliseconds(10);

int read_some(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

// 1 when someone holds a write lock on the file, 0 when nobody does, -1 (errno set) when the
// file system cannot tell.
int write_locked(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

bool locks_refused(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

// Bytes of a file in the cache, handed over as a body would be: no head, and each piece a
// view of the body's own buffer.
class CacheBody : public HttpResponse {
 public:
  long status() const override { return 200; }
  std::string header(std::string_view) const override { return {}; }
  std::optional<std::string> next_piece() override {
    auto view = next_piece_view();
    if (!view) return std::nullopt;
    return std::string(*view);
  }
};

// The bytes of a cache entry, handed over as a body would be. It stops at the listed size,
// whatever the file has grown to meanwhile; a file that shrank ends short and fails its check.
class CachedBody : public CacheBody {
 public:
  CachedBody(Fd file, std::uint64_t size) : file_(std::move(file)), left_(size) {}
  std::optional<std::string_view> next_piece_view() override {
    if (left_ == 0) return std::nullopt;
    if (buffer_.empty()) buffer_.resize(kPiece);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPiece));
    ssize_t n;
    do n = ::read(file_.get(), buffer_.data(), want);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw BodyError("cannot read the cached file");
    if (n == 0) {
      left_ = 0;
      return std::nullopt;
    }
    left_ -= static_cast<std::uint64_t>(n);
    return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
  }
  void cancel() override {}

 private:
  Fd file_;
  std::uint64_t left_;
  std::string buffer_;
};

// Another user's fill, read as it grows, up to the listed size. It ends in FillLost when the
// fill's lock goes before the bytes have come (the filler died or gave up), or when it has
// not grown for kFillStall.
class FollowedFill : public CacheBody {
 public:
  FollowedFill(Fd file, std::uint64_t size, uid_t owner)
      : file_(std::move(file)), size_(size), owner_(owner) {}
  std::optional<std::string_view> next_piece_view() override {
    if (offset_ == size_) return std::nullopt;
    if (buffer_.empty()) buffer_.resize(kPiece);
    auto last_growth = std::chrono::steady_clock::now();
    for (;;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset_, kPiece));
      int n = read_some(file_.get(), buffer_.data(), want, offset_);
      if (n < 0) throw BodyError("cannot read the cached file");
      if (n > 0) {
        offset_ += static_cast<std::uint64_t>(n);
        return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
      }
      if (cancelled_) throw BodyError("cancelled");
      const int locked = write_locked(file_.get());
      if (locked <= 0) {
        // The last bytes may have come just before the lock went.
        n = read_some(file_.get(), buffer_.data(), want, offset_);
        if (n > 0) {
          offset_ += static_cast<std::uint64_t>(n);
          return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
        }
        throw FillLost(std::nullopt);
      }
      if (std::chrono::steady_clock::now() - last_growth >= kFillStall) throw FillLost(owner_);
      std::this_thread::sleep_for(kPoll);
    }
  }
  void cancel() override { cancelled_ = true; }

 private:
  Fd file_;
  std::uint64_t size_;
  uid_t owner_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::atomic<bool> cancelled_{false};
};

std::string unique_suffix() {
  static std::atomic<unsigned> serial{0};
  static const unsigned long long salt = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" + std::to_string(salt);
}

// The device of `path`, or of the nearest directory above it that exists.
bool device_of(std::string path, dev_t& dev) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      dev = st.st_dev;
      return true;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    path.resize(slash + 1);
  }
}

}  // namespace

class CacheFill {
 public:
  CacheFill(std::shared_ptr<Fd> dir, Fd file, std::string name, std::string digest,
            std::uint64_t size)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)),
        digest_(std::move(digest)), size_(size) {}
  // A fill that did not become an entry leaves nothing: its name goes before its lock.
  ~CacheFill() { give_up(); }
  CacheFill(const CacheFill&) = delete;
  CacheFill& operator=(const CacheFill&) = delete;

  void write(std::string_view bytes) {
    if (!file_.valid()) return;
    if (write_all(file_.get(), bytes) != 0) return give_up();
    written_ += bytes.size();
  }
  bool complete() const { return file_.valid() && written_ == size_; }
  bool make_durable() { return file_.valid() && ::fdatasync(file_.get()) == 0; }
  // Renamed to the digest; where another user's entry has that name, the sticky directory
  // refuses, and theirs stays.
  void become_entry() {
    if (!file_.valid()) return;
    if (::renameat(dir_->get(), name_.c_str(), dir_->get(), digest_.c_str()) == 0) {
      file_.reset();
      return;
    }
    give_up();
  }
  void give_up() {
    if (!file_.valid()) return;
    ::unlinkat(dir_->get(), name_.c_str(), 0);
    file_.reset();
  }

  bool dropped = false;  // guarded by the cache's mutex

 private:
  std::shared_ptr<Fd> dir_;
  Fd file_;
  std::string name_, digest_;
  std::uint64_t size_;
  std::uint64_t written_ = 0;
};

std::string cache_name(const std::string& sha1) {
  if (sha1.size() != 40) return {};
  std::string name(sha1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return name;
}

SharedCache::SharedCache(const std::string& dir, const std::string& software_dir) {
  if (dir.empty()) return;
  dir_ = std::make_shared<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_->valid()) return;
  struct stat st {};
  dev_t software_dev = 0;
  if (::fstat(dir_->get(), &st) == 0 && device_of(software_dir, software_dev))
    shares_disk_ = st.st_dev == software_dev;
}

SharedCache::~SharedCache() {
  drain();
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

std::shared_ptr<HttpResponse> SharedCache::open(const FileEntry& entry) {
  if (!enabled()) return nullptr;
  const std::string name = cache_name(entry.sha1);
  if (name.empty()) return nullptr;
  // Never a link (it could point anywhere), and never a wait on a FIFO.
  Fd file(::openat(dir_->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return nullptr;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != entry.size)
    return nullptr;
  // A regular file does not block; reads are plain from here on.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_shared<CachedBody>(std::move(file), entry.size);
}

Source SharedCache::fill_only(const FileEntry& entry, std::uint64_t remaining) {
  Source service;
  const std::string digest = enabled() ? cache_name(entry.sha1) : std::string();
  if (!digest.empty() && room_for(remaining)) service.fill = lone_fill(digest, entry.size);
  return service;
}

Source SharedCache::find(const FileEntry& entry, std::uint64_t remaining) {
  Source service;
  if (!enabled()) return service;
  const std::string digest = cache_name(entry.sha1);
  if (digest.empty()) return service;
  if (auto body = open(entry)) return {Source::Kind::Entry, std::move(body), 0, nullptr};
  const bool may_fill = room_for(remaining);
  if (coordinate_) {
    for (int g = 0; g < kGenerations; ++g) {
      const std::string generation = ".fill-" + digest + "." + std::to_string(g);
      // A name that comes and goes (a fill just ended, or just begun) is looked at again.
      for (int look = 0; look < 4; ++look) {
        Fd file(::openat(dir_->get(), generation.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
          if (errno != ENOENT) break;  // not ours to read: the next name
          if (auto body = open(entry)) return {Source::Kind::Entry, std::move(body), 0, nullptr};
          if (!may_fill) return service;
          std::shared_ptr<CacheFill> fill;
          switch (claim(digest, generation, entry.size, fill)) {
            case Claim::Taken:
              service.fill = std::move(fill);
              return service;
            case Claim::Exists:
              continue;
            case Claim::NoLocks:
              coordinate_ = false;
              service.fill = std::move(fill);
              return service;
            case Claim::Failed:
              return service;
          }
        }
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        const int locked = write_locked(file.get());
        if (locked < 0) {
          if (locks_refused(errno)) coordinate_ = false;
          break;
        }
        if (locked == 0) {
          // Left by a filler that died or failed; or just renamed to the entry.
          if (auto body = open(entry)) return {Source::Kind::Entry, std::move(body), 0, nullptr};
          break;
        }
        if (!trusted(st.st_uid)) break;
        ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
        return {Source::Kind::Follow,
                std::make_shared<FollowedFill>(std::move(file), entry.size, st.st_uid), st.st_uid,
                nullptr};
      }
      if (!coordinate_) break;
    }
  }
  if (may_fill) service.fill = lone_fill(digest, entry.size);
  return service;
}

// Announces this user as the filler of `generation`: a new file, locked before it takes the
// name, so that nobody ever sees the name unlocked while its fill is alive.
SharedCache::Claim SharedCache::claim(const std::string& digest, const std::string& generation,
                                      std::uint64_t size, std::shared_ptr<CacheFill>& fill) {
  const std::string temp = ".fill-" + digest + "-" + unique_suffix();
  Fd out(::openat(dir_->get(), temp.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return Claim::Failed;
  // Readable by every user, whatever this one's mask.
  if (::fchmod(out.get(), 0644) != 0) {
    ::unlinkat(dir_->get(), temp.c_str(), 0);
    return Claim::Failed;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(out.get(), F_OFD_SETLK, &whole) != 0) {
    if (!locks_refused(errno)) {
      ::unlinkat(dir_->get(), temp.c_str(), 0);
      return Claim::Failed;
    }
    fill = make_fill(std::move(out), temp, digest, size);
    return Claim::NoLocks;
  }
  if (::linkat(dir_->get(), temp.c_str(), dir_->get(), generation.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      ::unlinkat(dir_->get(), temp.c_str(), 0);
      return Claim::Exists;
    }
    // No hard links here: nothing to announce with, so each user fills on their own.
    fill = make_fill(std::move(out), temp, digest, size);
    return Claim::NoLocks;
  }
  ::unlinkat(dir_->get(), temp.c_str(), 0);
  fill = make_fill(std::move(out), generation, digest, size);
  return Claim::Taken;
}

std::shared_ptr<CacheFill> SharedCache::make_fill(Fd file, std::string name,
                                                  const std::string& digest, std::uint64_t size) {
  auto fill = std::make_shared<CacheFill>(dir_, std::move(file), std::move(name), digest, size);
  std::lock_guard lock(mutex_);
  ++fills_;
  return fill;
}

// A fill announced to nobody, under a name of its own.
std::shared_ptr<CacheFill> SharedCache::lone_fill(const std::string& digest, std::uint64_t size) {
  const std::string temp = ".fill-" + digest + "-" + unique_suffix();
  Fd out(::openat(dir_->get(), temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return nullptr;
  if (::fchmod(out.get(), 0644) != 0) {
    ::unlinkat(dir_->get(), temp.c_str(), 0);
    return nullptr;
  }
  return make_fill(std::move(out), temp, digest, size);
}

// Copies are made only while few are open, while the cache keeps up, and, on the software
// directory's disk, while the room the run still needs stays free.
bool SharedCache::room_for(std::uint64_t remaining) {
  std::uint64_t queued;
  {
    std::lock_guard lock(mutex_);
    if (fills_ >= kMaxFills) return false;
    queued = queued_bytes_;
  }
  if (!shares_disk_) return true;
  struct statvfs fs {};
  if (::fstatvfs(dir_->get(), &fs) != 0) return false;
  const std::uint64_t free_bytes = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  return free_bytes >= remaining + queued + kRoomMargin;
}

bool SharedCache::trusted(uid_t owner) {
  std::lock_guard lock(mutex_);
  return distrusted_.count(owner) == 0;
}

void SharedCache::distrust(uid_t owner) {
  std::lock_guard lock(mutex_);
  distrusted_.insert(owner);
}

void SharedCache::add(const std::shared_ptr<CacheFill>& fill, std::string_view piece) {
  if (!fill) return;
  try {
    std::lock_guard lock(mutex_);
    if (fill->dropped) return;
    if (queued_bytes_ + piece.size() > kQueueBudget) {
      // The cache is slower than the link: this copy goes, and its followers take it over.
      fill->dropped = true;
      jobs_.push_back({fill, {}, true, false});
    } else {
      queued_bytes_ += piece.size();
      jobs_.push_back({fill, std::string(piece), false, false});
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  } catch (...) {
    return;  // no thread, no memory: the cache is never a reason to fail
  }
  work_.notify_one();
}

void SharedCache::finish(std::shared_ptr<CacheFill> fill, bool verified) {
  if (!fill) return;
  try {
    std::lock_guard lock(mutex_);
    if (fill->dropped) return;
    fill->dropped = true;  // nothing more of it
    jobs_.push_back({std::move(fill), {}, true, verified});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  } catch (...) {
    return;
  }
  work_.notify_one();
}

void SharedCache::drain() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void SharedCache::run() {
  std::vector<std::shared_ptr<CacheFill>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !batch.empty()) {
      lock.unlock();
      commit(batch);
      lock.lock();
      continue;
    }
    if (jobs_.empty()) {
      busy_ = false;
      done_.notify_all();
      work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_bytes_ -= job.bytes.size();
    busy_ = true;
    lock.unlock();
    bool batched = false;
    try {
      if (!job.done) {
        job.fill->write(job.bytes);
      } else if (job.verified && job.fill->complete()) {
        batch.push_back(job.fill);
        batched = true;
        if (batch.size() >= kBatch) commit(batch);
      } else {
        job.fill->give_up();
      }
    } catch (...) {
      job.fill->give_up();
    }
    const bool ended = job.done && !batched;
    job = {};
    lock.lock();
    if (ended) --fills_;
  }
}

// Each entry is durable before it takes the digest's name: after a power loss, an entry is
// complete or absent, never a wrong file that only its owner could remove.
void SharedCache::commit(std::vector<std::shared_ptr<CacheFill>>& batch) {
  for (auto& fill : batch)
    if (!fill->make_durable()) fill->give_up();
  for (auto& fill : batch) fill->become_entry();
  const std::size_t n = batch.size();
  batch.clear();
  std::lock_guard lock(mutex_);
  fills_ -= n;
}

}  // namespace talvio::sync
