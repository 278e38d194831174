// The entries of the shared cache: their names, and their bytes read as a body.
#include "sync/cache_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace talvio::sync {

namespace {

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

}  // namespace

std::optional<std::string> CacheBody::next_piece() {
  auto view = next_piece_view();
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::string cache_name(const std::string& sha1) {
  if (sha1.size() != 40) return {};
  std::string name(sha1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return name;
}

Origin origin_of(const struct stat& st) { return {st.st_uid, st.st_dev, st.st_ino}; }

std::string entry_name(const std::string& digest, int index) {
  return index == 0 ? digest : digest + "." + std::to_string(index);
}

Fd open_to_read(int dir, const std::string& name, std::chrono::milliseconds* busy,
                bool refused_too) {
  constexpr std::chrono::milliseconds kAgain{50};
  for (;;) {
    // Never a link (it could point anywhere), and never a wait on a FIFO.
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid() || !(errno == EAGAIN || (refused_too && errno == EACCES)) || !busy ||
        *busy < kAgain)
      return file;
    *busy -= kAgain;
    std::this_thread::sleep_for(kAgain);
  }
}

FoundEntry open_entry(int dir, const std::string& digest, std::uint64_t size,
                      const Trusted& trusted, std::chrono::milliseconds* busy) {
  for (int k = 0; k < kEntryNames; ++k) {
    const std::string name = entry_name(digest, k);
    Fd file = open_to_read(dir, name, busy);
    if (!file.valid()) continue;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size || !trusted(origin_of(st)))
      continue;
    // A regular file does not block; reads are plain from here on.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return {std::make_shared<CachedBody>(std::move(file), size), origin_of(st)};
  }
  return {};
}

int read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

}  // namespace talvio::sync
