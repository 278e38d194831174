#include "sync/receive.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/failures.hpp"

namespace talvio::sync {

// ---------------------------------------------------------------------------------------
// The buffer

FileBuffer::FileBuffer(FileBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      populated_(std::exchange(o.populated_, 0)) {}

FileBuffer& FileBuffer::operator=(FileBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    populated_ = std::exchange(o.populated_, 0);
  }
  return *this;
}

void FileBuffer::reserve(std::uint64_t bytes) {
  constexpr std::uint64_t kMostReserved = std::uint64_t(8) << 30;
  if (bytes > capacity_ && bytes < kMostReserved) grow(static_cast<std::size_t>(bytes), false);
}

void FileBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    std::size_t want = std::max<std::size_t>(size_ + bytes.size(), 2 * capacity_);
    grow(std::max<std::size_t>(want, 1 << 16), true);
  }
  populate(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void FileBuffer::grow(std::size_t capacity, bool needed) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) {
    if (!needed) return;
    fail(DOWNLOAD_FAILED, errno);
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
void FileBuffer::populate(std::size_t upto) {
  if (upto <= populated_) return;
  constexpr std::size_t kStep = std::size_t(8) << 20;
  const std::size_t end = std::min(capacity_, (upto + kStep - 1) / kStep * kStep);
  ::madvise(data_ + populated_, end - populated_, MADV_POPULATE_WRITE);
  populated_ = end;
}

void FileBuffer::release() {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  populated_ = 0;
  size_ = 0;
}

// ---------------------------------------------------------------------------------------
// The digest

ReceivedDigest::~ReceivedDigest() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void ReceivedDigest::received(const char* data, std::size_t size, std::size_t fresh, bool large) {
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

void ReceivedDigest::idle() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return hashed_ == ready_ || failure_; });
  if (failure_) std::rethrow_exception(failure_);
}

std::string ReceivedDigest::hex() {
  idle();
  std::string out = sha_.hex();
  sha_.restart();
  std::lock_guard lock(mutex_);
  hashed_ = ready_ = 0;
  return out;
}

void ReceivedDigest::run() {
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

// ---------------------------------------------------------------------------------------
// The file

ReceivedFile::ReceivedFile(std::uint64_t largest) : digest_(std::make_unique<ReceivedDigest>()) {
  buffer_.reserve(largest + 1);
}

void ReceivedFile::add(std::string_view piece, const FileEntry& entry) {
  if (buffer_.size() > entry.size) return;
  const std::string_view kept = piece.substr(
      0, static_cast<std::size_t>(
             std::min<std::uint64_t>(piece.size(), entry.size + 1 - buffer_.size())));
  if (!buffer_.fits(kept.size())) digest_->idle();  // growing moves the bytes
  buffer_.append(kept);
  digest_->received(buffer_.view().data(), buffer_.size(), kept.size(),
                    entry.size >= kHashBehindFrom);
}

bool ReceivedFile::matches(const FileEntry& entry) {
  return buffer_.size() == entry.size && same_hex_ignoring_case(digest_->hex(), entry.sha1);
}

}  // namespace talvio::sync
