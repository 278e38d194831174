#include "sync/shared_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>

namespace talvio::sync {

namespace {

constexpr std::size_t kPiece = std::size_t(1) << 20;

// The bytes of a cache entry, handed over as a body would be. It stops at the listed size,
// whatever the file has grown to meanwhile; a file that shrank ends short and fails its check.
class CachedBody : public HttpResponse {
 public:
  CachedBody(Fd file, std::uint64_t size) : file_(std::move(file)), left_(size) {}
  long status() const override { return 200; }
  std::string header(std::string_view) const override { return {}; }
  std::optional<std::string> next_piece() override {
    auto view = next_piece_view();
    if (!view) return std::nullopt;
    return std::string(*view);
  }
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

std::string unique_suffix() {
  static std::atomic<unsigned> serial{0};
  static const unsigned long long salt = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" + std::to_string(salt);
}

// Copies the whole of `from` into `to`, in the kernel where it can.
bool copy_all(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::string buffer(kPiece, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (write_all(to, {buffer.data(), static_cast<std::size_t>(n)}) != 0) return false;
  }
}

}  // namespace

std::string cache_name(const std::string& sha1) {
  if (sha1.size() != 40) return {};
  std::string name(sha1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return name;
}

SharedCache::SharedCache(const std::string& dir) {
  if (dir.empty()) return;
  dir_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  Fd file(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

void SharedCache::fill(const FileEntry& entry, Fd content) {
  if (!enabled() || !content.valid()) return;
  std::string name = cache_name(entry.sha1);
  if (name.empty()) return;
  try {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    jobs_.push_back({std::move(name), std::move(content)});
  } catch (...) {
    return;  // no thread, no memory: the cache is never a reason to fail
  }
  work_.notify_one();
}

void SharedCache::drain() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void SharedCache::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      copy(job);
    } catch (...) {
    }
    job.content.reset();
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) done_.notify_all();
  }
}

// A unique temporary name, readable by every user whatever this one's mask, renamed to the
// digest. Where another user's entry already has that name, the sticky directory refuses the
// rename: theirs stays, and so does any entry this user may not replace.
void SharedCache::copy(const Job& job) {
  const std::string temp = ".fill-" + job.name + "-" + unique_suffix();
  Fd out(::openat(dir_.get(), temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return;
  bool ok = ::fchmod(out.get(), 0644) == 0 && ::lseek(job.content.get(), 0, SEEK_SET) == 0 &&
            copy_all(job.content.get(), out.get());
  ok = ::close(out.release()) == 0 && ok;
  if (!ok || ::renameat(dir_.get(), temp.c_str(), dir_.get(), job.name.c_str()) != 0)
    ::unlinkat(dir_.get(), temp.c_str(), 0);
}

}  // namespace talvio::sync
