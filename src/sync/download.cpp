#include "sync/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/fatal_error.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "storage/dirs.hpp"

namespace talvio {

namespace {

constexpr const char* DOWNLOAD_FAILED = "Failed when downloading the file";
constexpr const char* PARENTS_FAILED = "Failed to create parent directories";
constexpr const char* CREATE_FAILED = "Failed to create file";
constexpr const char* WRITE_FAILED = "Failed to write the buffer";
constexpr const char* CHMOD_FAILED = "Failed to set the permission 755 to the file";
constexpr const char* REMOVE_FILE_FAILED = "Failed to remove the file";
constexpr const char* REMOVE_DIR_FAILED = "Failed to remove the directory";
constexpr const char* INVALID_LIST = "Invalid file list";

// ---------------------------------------------------------------------------------------
// Diagnostics

// Lines reach a terminal as they are written (the C library flushes it by line). Into a file
// or a pipe they go by blocks, flushed at least every 50 ms and before every wait for the
// network: a check of thousands of files would otherwise spend a third of its time in writes.
void flush_lines() { std::fflush(stdout); }

// One line from its parts, written as they are: no text is put together for it.
void say(std::initializer_list<std::string_view> parts) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last_flush{0};
  ::flockfile(stdout);
  for (std::string_view part : parts) ::fwrite_unlocked(part.data(), 1, part.size(), stdout);
  ::fputc_unlocked('\n', stdout);
  ::funlockfile(stdout);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep period = std::chrono::duration_cast<Clock::duration>(
                                std::chrono::milliseconds(50)).count();
  if (now - last_flush.load(std::memory_order_relaxed) >= period) {
    flush_lines();
    last_flush.store(now, std::memory_order_relaxed);
  }
}

// "[  7/120]": the number right-aligned in at least three columns.
struct Counter {
  char text[48];
  std::size_t size;
  operator std::string_view() const { return {text, size}; }
};
Counter counter(std::uint64_t n, std::uint64_t total) {
  Counter c;
  int written = std::snprintf(c.text, sizeof c.text, "[%3llu/%llu]",
                              static_cast<unsigned long long>(n),
                              static_cast<unsigned long long>(total));
  c.size = static_cast<std::size_t>(std::max(written, 0));
  return c;
}

const std::string INDENT(10, ' ');

// Counts converted to 32-bit floats first, then divided, then scaled.
float percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

// ---------------------------------------------------------------------------------------
// SHA-1

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { restart(); }
  void restart() {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1)
      throw FatalError("Failed to compute a digest", "OpenSSL could not start SHA-1");
  }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void add(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1)
      throw FatalError("Failed to compute a digest", "OpenSSL refused the data");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1)
      throw FatalError("Failed to compute a digest", "OpenSSL could not finish SHA-1");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 0xf]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// What ends a reading early: the end of the stream, or the end of a check that no longer
// needs it. Either flag may be absent.
struct StopFlags {
  const std::atomic<bool>* a = nullptr;
  const std::atomic<bool>* b = nullptr;
  bool raised() const {
    return (a && a->load(std::memory_order_relaxed)) || (b && b->load(std::memory_order_relaxed));
  }
};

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

std::string sha1_of_file(const std::string& path, std::uint64_t known_size, StopFlags stop = {}) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FatalError("Failed to read the file " + path, errno_text(errno));
  return sha1_of_fd(fd, path, known_size, stop);
}

bool same_hex_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The file being received

// One region, reserved for the largest file of the phase and reused for each. Growing a
// string file after file touches fresh pages every time, and where page faults are dear that
// costs more than the transfer itself; huge pages are asked for where the system has them.
class FileBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer() { release(); }
  FileBuffer(FileBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        populated_(std::exchange(o.populated_, 0)) {}
  FileBuffer& operator=(FileBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      populated_ = std::exchange(o.populated_, 0);
    }
    return *this;
  }

  // Room for `bytes` without growing; a listed size beyond reason is left to grow as it comes.
  void reserve(std::uint64_t bytes) {
    constexpr std::uint64_t kMostReserved = std::uint64_t(8) << 30;
    if (bytes > capacity_ && bytes < kMostReserved) grow(static_cast<std::size_t>(bytes), false);
  }
  void append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) {
      std::size_t want = std::max<std::size_t>(size_ + bytes.size(), 2 * capacity_);
      grow(std::max<std::size_t>(want, 1 << 16), true);
    }
    populate(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void clear() { size_ = 0; }
  bool fits(std::size_t more) const { return more <= capacity_ - size_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(std::size_t capacity, bool needed) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) {
      if (!needed) return;
      throw FatalError(DOWNLOAD_FAILED, errno_text(errno));
    }
    ::madvise(p, capacity, MADV_HUGEPAGE);  // a hint: refused where huge pages are off
    const std::size_t kept = size_;
    char* old_data = data_;
    const std::size_t old_capacity = capacity_;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    populated_ = 0;
    populate(kept);
    if (kept > 0) std::memcpy(data_, old_data, kept);
    if (old_data) ::munmap(old_data, old_capacity);
  }
  // Faults the region in ahead of the bytes, 8 MB at a time, with one call each: a trap per
  // page, where huge pages could not be had, costs more than receiving the bytes. Only what
  // is about to be written: a listed size is no reason to take the memory. Older kernels
  // refuse it, and the pages then come as they are touched.
  void populate(std::size_t upto) {
    if (upto <= populated_) return;
    constexpr std::size_t kStep = std::size_t(8) << 20;
    const std::size_t end = std::min(capacity_, (upto + kStep - 1) / kStep * kStep);
    ::madvise(data_ + populated_, end - populated_, MADV_POPULATE_WRITE);
    populated_ = end;
  }
  void release_region() {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    populated_ = 0;
  }
  void release() {
    release_region();
    size_ = 0;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t populated_ = 0;  // bytes from the start already faulted in
};

// The SHA-1 of the file being received. Pieces of a large file are hashed on a thread of
// its own while the next ones arrive (on a fast link the digest would otherwise cost a fifth
// of the transfer); a small file's are hashed at once, a hand-over costing more than that.
class ReceivedDigest {
 public:
  ReceivedDigest() = default;
  ~ReceivedDigest() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  ReceivedDigest(const ReceivedDigest&) = delete;
  ReceivedDigest& operator=(const ReceivedDigest&) = delete;

  // The first `size` bytes at `data` are final and stay where they are until idle() or
  // hex(); `fresh` bytes of them arrived with this piece.
  void received(const char* data, std::size_t size, std::size_t fresh, bool large) {
    if (!large) {
      idle();
      sha_.add(data + size - fresh, fresh);
      std::lock_guard lock(mutex_);
      hashed_ = ready_ = size;
      return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    {
      std::lock_guard lock(mutex_);
      data_ = data;
      ready_ = size;
    }
    work_.notify_one();
  }
  // Waits until every byte received so far is hashed, so that the memory may move.
  void idle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return hashed_ == ready_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
  }
  // The digest of everything received, then ready for the next file.
  std::string hex() {
    idle();
    std::string out = sha_.hex();
    sha_.restart();
    std::lock_guard lock(mutex_);
    hashed_ = ready_ = 0;
    return out;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || hashed_ < ready_; });
      if (stop_) return;
      const char* from = data_ + hashed_;
      const std::size_t n = std::min<std::size_t>(ready_ - hashed_, std::size_t(1) << 20);
      lock.unlock();
      std::exception_ptr failed;
      try {
        sha_.add(from, n);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      hashed_ += n;
      if (failed) failure_ = failed;
      if (hashed_ == ready_ || failure_) done_.notify_all();
    }
  }

  Sha1 sha_;  // used by the thread only while hashed_ < ready_
  std::mutex mutex_;
  std::condition_variable work_, done_;
  const char* data_ = nullptr;
  std::size_t hashed_ = 0, ready_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// The file list

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha1;
};

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Every path names a file strictly inside the software directory, in one spelling only:
// no leading "/", no "..", no NUL, and no empty or "." component (those would make the
// keep form differ from the walk's spelling, and the file would be deleted after download).
void check_path(const std::string& path, std::size_t number) {
  auto bad = [&](const std::string& why) {
    throw FatalError(INVALID_LIST, "entry " + std::to_string(number) + " has " + why);
  };
  if (path.empty()) bad("an empty \"path\"");
  if (path.find('\0') != std::string::npos) bad("a \"path\" with a NUL character");
  if (path.front() == '/') bad("an absolute \"path\": " + path);
  for (const auto& c : components(path)) {
    if (c == "..") bad("a \"path\" that leaves the software directory: " + path);
    if (c.empty() || c == ".") bad("a \"path\" with an empty or \".\" component: " + path);
  }
}

FileEntry read_entry(const Json& files, std::size_t i) {
  const std::size_t number = i + 1;
  const Json& e = files[i];
  auto bad = [&](const std::string& why) {
    throw FatalError(INVALID_LIST, "entry " + std::to_string(number) + " " + why);
  };
  if (!e.is_object()) bad("is not an object");
  auto p = e.find("path");
  if (p == e.end() || !p->is_string()) bad("has no string \"path\"");
  auto s = e.find("size");
  bool size_ok = s != e.end() && s->is_number_integer() &&
                 (s->is_number_unsigned() || s->get<std::int64_t>() >= 0);
  if (!size_ok) bad("has no non-negative integer \"size\"");
  auto h = e.find("sha1");
  if (h == e.end() || !h->is_string()) bad("has no string \"sha1\"");
  FileEntry out{p->get<std::string>(), s->get<std::uint64_t>(), h->get<std::string>()};
  check_path(out.path, number);
  return out;
}

void check_list(const Json& files) {
  if (!files.is_array()) throw FatalError(INVALID_LIST, "the list is missing or not an array");
  if (files.empty()) throw FatalError(INVALID_LIST, "the list is empty");
}

std::string keep_form(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The request path: every byte outside the unreserved set and "/" percent-encoded, so that
// blanks, "#", "?" and non-ASCII names reach the service as the path they are.
std::string file_request_path(const std::string& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = std::string("files/") + OS_NAME + "/";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The check

// Length first; the digest only when the length already matches.
// `base`, when open, is the software directory: the entry's path is then walked from there
// rather than from the root.
bool up_to_date(const std::string& local, const FileEntry& entry, StopFlags stop = {},
                int base = -1) {
  const int at = base >= 0 ? base : AT_FDCWD;
  const char* path = base >= 0 ? entry.path.c_str() : local.c_str();
  // Opened, then looked at: one walk of the path instead of two. Without blocking, so that a
  // FIFO at the path cannot hold the open.
  int fd = ::openat(at, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    // Missing, or there but not to be opened: the metadata decides, then reading says why.
    if (::fstatat(at, path, &st, 0) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
    return sha1_of_file(local, S_ISREG(st.st_mode) ? entry.size : kUnknownSize, stop) == entry.sha1;
  }
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != entry.size) {
    ::close(fd);
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (!regular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sha1_of_fd(fd, local, regular ? entry.size : kUnknownSize, stop) == entry.sha1;
}

// The verdicts of the check, worked out by a thread of their own as well as by the steps: a
// check of many small files is nearly all system calls, and two cores get through them in
// about half the time. Entries are taken in list order by whichever side is free, and a step
// whose entry is still being read takes the next one meanwhile rather than sleep; each step
// reports the verdict of its own entry, so lines, events and errors come as they would without.
class CheckAhead {
 public:
  // `files` must stay where it is until this is destroyed.
  CheckAhead(const Json& files, std::string software_dir, const std::atomic<bool>& cancelled)
      : files_(files), dir_(std::move(software_dir)), cancelled_(cancelled),
        base_(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), slots_(files.size()) {
    thread_ = std::thread([this] {
      while (!stopped() && work_one()) {
      }
    });
  }
  ~CheckAhead() {
    stop_ = true;
    thread_.join();  // stops within one read of a file
    if (base_ >= 0) ::close(base_);
  }
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;

  // Whether entry i is up to date; rethrows what reading it raised.
  bool verdict(std::size_t i) {
    Slot& slot = slots_[i];
    for (;;) {
      const int state = slot.state.load(std::memory_order_acquire);
      if (state == kFailed) std::rethrow_exception(slot.error);
      if (state != kPending) return state == kUpToDate;
      if (!work_one()) slot.state.wait(kPending, std::memory_order_acquire);
    }
  }

 private:
  enum : int { kPending, kUpToDate, kStale, kFailed };
  struct Slot {
    std::atomic<int> state{kPending};
    std::exception_ptr error;  // written before state becomes kFailed
  };

  bool stopped() const { return stop_ || cancelled_; }

  // Takes the next entry nobody has taken; false when none is left.
  bool work_one() {
    const std::size_t i = next_.fetch_add(1);
    if (i >= slots_.size()) return false;
    Slot& slot = slots_[i];
    int state;
    try {
      // An entry that does not read stops its own step before the verdict is asked for.
      const FileEntry entry = read_entry(files_, i);
      state = up_to_date(dir_ + entry.path, entry, {&stop_, &cancelled_}, base_) ? kUpToDate : kStale;
    } catch (...) {
      slot.error = std::current_exception();
      state = kFailed;
    }
    slot.state.store(state, std::memory_order_release);
    slot.state.notify_all();
    return true;
  }

  const Json& files_;
  const std::string dir_;
  const std::atomic<bool>& cancelled_;
  const int base_;  // the software directory, opened once; -1 when it could not be
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::vector<Slot> slots_;
  std::thread thread_;  // last: started once everything above is ready
};

// ---------------------------------------------------------------------------------------
// Writing one verified file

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

[[noreturn]] void fail(const char* text, int err) { throw FatalError(text, errno_text(err)); }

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
    if (fd < 0) fail(PARENTS_FAILED, errno == ELOOP ? ENOTDIR : errno);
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

// Completions 2 to 5. The content goes to a temporary file beside the target and is renamed
// over it, so an interrupted run never leaves a half-written file under the final name.
void store_file(const std::string& software_dir, const std::string& path,
                std::string_view buffer) {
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
    write_all(in_place.get(), buffer);
    set_mode_755(in_place.get());
    if (::close(in_place.release()) != 0) fail(WRITE_FAILED, errno);
    return;
  }

  try {
    write_all(out.get(), buffer);
    set_mode_755(out.get());
    if (::close(out.release()) != 0) fail(WRITE_FAILED, errno);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
      fail(CREATE_FAILED, errno);
  } catch (...) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// The clean walk

// The items of the walk, with the kind each listing gave (DT_UNKNOWN where it gave none):
// the clean step then needs no metadata call for most of them.
struct Walk {
  std::vector<std::string> paths;
  std::vector<unsigned char> kinds;
};

bool is_directory_no_follow(int parent, const dirent* d) {
  if (d->d_type == DT_DIR) return true;
  if (d->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(parent, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Parents before their contents, in the order the listing gives; links are items, never
// entered; an unreadable directory is an item whose contents are skipped.
void walk_into(const std::string& dir_path, Walk& out) {
  DIR* d = ::opendir(dir_path.c_str());
  if (!d) return;
  const std::string prefix = dir_path.back() == '/' ? dir_path : dir_path + "/";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = prefix + e->d_name;
    bool dir = is_directory_no_follow(::dirfd(d), e);
    out.paths.push_back(child);
    out.kinds.push_back(dir ? static_cast<unsigned char>(DT_DIR) : e->d_type);
    if (dir) walk_into(child, out);
  }
  ::closedir(d);
}

Walk walk(const std::string& root) {
  Walk out;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return out;
  out.paths.push_back(root);
  out.kinds.push_back(DT_UNKNOWN);  // looked at without following, as the step does
  if (S_ISDIR(st.st_mode)) walk_into(root, out);
  return out;
}

// ---------------------------------------------------------------------------------------
// The stream

struct Start {
  Json files;
};
struct Checking {
  std::vector<FileEntry> pending;
  Json files;
  std::size_t index = 0;
  std::unique_ptr<CheckAhead> ahead;  // reads `files`: destroyed first
};
// Files from this size on are hashed on a thread of their own while they arrive.
constexpr std::uint64_t kHashBehindFrom = std::uint64_t(1) << 20;

struct Downloading {
  std::shared_ptr<HttpResponse> response;
  std::vector<FileEntry> pending;
  std::size_t index = 0;
  Json files;
  FileBuffer buffer;
  std::uint64_t downloaded = 0;
  std::uint64_t total_bytes = 0;
  std::unique_ptr<ReceivedDigest> digest;  // of `buffer`, taken as the pieces arrive
};
struct Cleaning {
  std::size_t base_length = 0;  // of the software directory text, cut from each item's path
  std::unordered_set<std::string> keep;
  std::vector<std::string> entries;
  std::vector<unsigned char> kinds;  // of each entry, as the walk's listing gave it
  std::size_t index = 0;
};
struct Finished {};
using SyncState = std::variant<Start, Checking, Downloading, Cleaning, Finished>;

class FileSync : public SyncStream {
 public:
  explicit FileSync(Json files) : state_(Start{std::move(files)}) {}
  // The state goes first: a check under way still reads `cancelled_`.
  ~FileSync() override { state_ = Finished{}; }

  std::optional<DownloadProgress> next() override {
    if (cancelled_) return std::nullopt;
    return std::visit([this](auto& s) { return step(s); }, state_);
  }

  void cancel() override {
    cancelled_ = true;
    signal_->cancel();  // a request still waiting for its head
    std::lock_guard lock(mutex_);
    if (live_) live_->cancel();
  }

 private:
  std::optional<DownloadProgress> step(Start& s) {
    Json files = std::move(s.files);
    state_ = Checking{{}, std::move(files), 0};
    return progress::Started{};
  }

  std::optional<DownloadProgress> step(Checking& s) {
    check_list(s.files);
    const std::size_t n = s.files.size();
    const std::size_t i = s.index;
    if (!s.ahead && n > 1)
      s.ahead = std::make_unique<CheckAhead>(s.files, software_directory(), cancelled_);
    FileEntry entry = read_entry(s.files, i);
    const std::string local = software_directory() + entry.path;
    say({counter(i + 1, n), " Checking ", local, "..."});
    const bool fresh = s.ahead ? s.ahead->verdict(i) : up_to_date(local, entry, {&cancelled_});
    if (cancelled_) return std::nullopt;  // the reading was cut short: no verdict
    if (!fresh) s.pending.push_back(entry);

    if (i + 1 < n) {
      s.index = i + 1;
      return progress::Check{percent(i + 1, n), entry.path, i + 1, n};
    }
    s.ahead.reset();
    Json files = std::move(s.files);
    if (s.pending.empty()) return clean_start(files);
    return download_start(std::move(s.pending), std::move(files));
  }

  std::optional<DownloadProgress> download_start(std::vector<FileEntry> pending, Json files) {
    std::uint64_t total_bytes = 0, largest = 0;
    for (const auto& e : pending) {
      total_bytes += e.size;
      largest = std::max(largest, e.size);
    }
    const std::uint64_t m = pending.size();
    say({counter(1, m), " Downloading ", pending[0].path, "..."});
    auto response = request(pending[0]);
    if (!response) return std::nullopt;
    std::string first = pending[0].path;
    // The whole file is held until it is checked; one byte more than listed already fails.
    FileBuffer buffer;
    buffer.reserve(largest + 1);
    state_ = Downloading{std::move(response), std::move(pending), 0, std::move(files),
                         std::move(buffer), 0, total_bytes, std::make_unique<ReceivedDigest>()};
    return progress::Download{0.0f, first, 1, m};
  }

  std::optional<DownloadProgress> step(Downloading& s) {
    const std::uint64_t m = s.pending.size();
    std::optional<std::string_view> piece;
    flush_lines();
    try {
      piece = s.response->next_piece_view();
    } catch (const BodyError&) {
      if (cancelled_) return std::nullopt;
      throw FatalError(DOWNLOAD_FAILED);
    }
    if (cancelled_) return std::nullopt;
    if (piece) {
      const FileEntry& entry = s.pending[s.index];
      // One byte past the listed size already fails the check: more is not kept, so a
      // service that sends too much cannot exhaust memory.
      if (s.buffer.size() <= entry.size) {
        const std::string_view kept = piece->substr(
            0, static_cast<std::size_t>(
                   std::min<std::uint64_t>(piece->size(), entry.size + 1 - s.buffer.size())));
        if (!s.buffer.fits(kept.size())) s.digest->idle();  // growing moves the bytes
        s.buffer.append(kept);
        s.digest->received(s.buffer.view().data(), s.buffer.size(), kept.size(),
                           entry.size >= kHashBehindFrom);
      }
      s.downloaded += piece->size();
      return progress::Download{percent(s.downloaded, s.total_bytes), s.pending[s.index].path,
                                s.index + 1, m};
    }

    // Completion 1: nothing is written for content that fails its check.
    const FileEntry& entry = s.pending[s.index];
    if (s.buffer.size() != entry.size || !same_hex_ignoring_case(s.digest->hex(), entry.sha1))
      throw FatalError(DOWNLOAD_FAILED);
    forget_response();
    const std::string software_dir = software_directory();
    store_file(software_dir, entry.path, s.buffer.view());
    say({INDENT, "Downloaded to ", software_dir, entry.path});

    const std::size_t i = s.index;
    if (i + 1 < m) {
      auto response = request(s.pending[i + 1]);
      if (!response) return std::nullopt;
      say({counter(i + 2, m), " Downloading ", s.pending[i + 1].path, "..."});
      s.response = std::move(response);
      s.index = i + 1;
      s.buffer.clear();
      return progress::Download{percent(s.downloaded, s.total_bytes), s.pending[i + 1].path,
                                i + 2, m};
    }
    Json files = std::move(s.files);
    return clean_start(files);
  }

  std::optional<DownloadProgress> clean_start(const Json& files) {
    const std::string software_dir = software_directory();
    Cleaning c;
    c.base_length = software_dir.size();
    c.keep.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
      c.keep.insert(keep_form(software_dir + read_entry(files, i).path));
    Walk w = walk(software_dir);
    c.entries = std::move(w.paths);
    c.kinds = std::move(w.kinds);
    if (c.entries.empty())
      throw FatalError("Failed to read the software directory " + software_dir,
                       errno_text(ENOENT));
    const std::uint64_t m = c.entries.size();
    std::string first = c.entries[0].substr(std::min(software_dir.size(), c.entries[0].size()));
    state_ = std::move(c);
    return progress::Clean{0.0f, first, 0, m};
  }

  std::optional<DownloadProgress> step(Cleaning& s) {
    const std::uint64_t m = s.entries.size();
    const std::size_t i = s.index;
    const std::string& path = s.entries[i];
    say({counter(i + 1, m), " Cleaning ", path, "..."});

    bool regular = s.kinds[i] == DT_REG;
    if (s.kinds[i] == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0)
        throw FatalError("Failed to read the metadata of " + path, errno_text(errno));
      regular = S_ISREG(st.st_mode);
    }
    if (regular) {
      const bool kept = path.find('\\') == std::string::npos ? s.keep.count(path) != 0
                                                             : s.keep.count(keep_form(path)) != 0;
      if (!kept) {
        if (::unlink(path.c_str()) != 0) fail(REMOVE_FILE_FAILED, errno);
        say({INDENT, "Deleted"});
      }
    } else if (is_empty_listing(path)) {
      if (::rmdir(path.c_str()) != 0) fail(REMOVE_DIR_FAILED, errno);
      say({INDENT, "Deleted"});
    }

    if (i + 1 < m) {
      s.index = i + 1;
      const std::string& next = s.entries[i + 1];
      return progress::Clean{percent(i, m), next.substr(std::min(s.base_length, next.size())),
                             i + 2, m};
    }
    state_ = Finished{};
    flush_lines();
    return progress::Finish{};
  }

  // Lists the item (following a link, as listing does); a listing failure is fatal.
  static bool is_empty_listing(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) throw FatalError("Failed to list the directory " + path, errno_text(errno));
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    return empty;
  }

  std::optional<DownloadProgress> step(Finished&) { return std::nullopt; }

  // Sends the GET of one file and waits for its head. Null when cancelled meanwhile.
  std::shared_ptr<HttpResponse> request(const FileEntry& entry) {
    flush_lines();
    std::shared_ptr<HttpResponse> response;
    try {
      response = get(file_request_path(entry.path), signal_);
    } catch (const TransportError& e) {
      if (cancelled_) return nullptr;
      throw FatalError(e.what());
    }
    std::lock_guard lock(mutex_);
    live_ = response;
    if (cancelled_) {
      response->cancel();
      return nullptr;
    }
    return response;
  }

  void forget_response() {
    std::lock_guard lock(mutex_);
    live_.reset();
  }

  SyncState state_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::shared_ptr<HttpResponse> live_;  // the transfer cancel() aborts
  std::shared_ptr<CancelSignal> signal_ = std::make_shared<CancelSignal>();
};

}  // namespace

std::unique_ptr<SyncStream> synchronise_files(Json files) {
  return std::make_unique<FileSync>(std::move(files));
}

}  // namespace talvio
