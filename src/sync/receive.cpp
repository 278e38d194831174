#include "sync/receive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "sync/failures.hpp"

namespace talvio::sync {

// ---------------------------------------------------------------------------------------
// The answer to a range

RangeAnswer answer_to_range(std::uint64_t from, long status, std::string_view content_range) {
  if (status == 200) return RangeAnswer::Whole;
  if (status == 416) return RangeAnswer::Refetch;
  if (status != 206) return RangeAnswer::Failed;
  // "bytes N-M/T": only where it starts matters; the check sees the rest.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!content_range.empty() && blank(content_range.front())) content_range.remove_prefix(1);
  constexpr std::string_view unit = "bytes";
  if (content_range.size() <= unit.size()) return RangeAnswer::Refetch;
  for (std::size_t k = 0; k < unit.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(content_range[k])) != unit[k])
      return RangeAnswer::Refetch;
  content_range.remove_prefix(unit.size());
  if (!blank(content_range.front())) return RangeAnswer::Refetch;
  while (!content_range.empty() && blank(content_range.front())) content_range.remove_prefix(1);
  std::uint64_t start = 0;
  const char* end = content_range.data() + content_range.size();
  const auto [at, ec] = std::from_chars(content_range.data(), end, start);
  if (ec != std::errc() || at == end || *at != '-') return RangeAnswer::Refetch;
  return start == from ? RangeAnswer::Rest : RangeAnswer::Refetch;
}

// ---------------------------------------------------------------------------------------
// The writer

BlockWriter::~BlockWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void BlockWriter::start(int out, std::string* held, bool write_back, std::uint64_t written,
                        bool durable) {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  sha_.restart();
  out_ = out;
  held_ = held;
  error_ = 0;
  written_ = written;
  write_back_ = write_back;
  durable_ = durable;
  synced_ = written;
  synced_at_ = std::chrono::steady_clock::now();
}

void BlockWriter::prefix(const char* data, std::size_t size) {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  sha_.add(data, size);
}

void BlockWriter::wait_idle(std::unique_lock<std::mutex>& lock) {
  done_.wait(lock, [&] { return size_ == 0; });
}

void BlockWriter::write(const char* data, std::size_t size) {
  if (size == 0) return;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    if (error_ != 0) fail(WRITE_FAILED, error_);
    data_ = data;
    size_ = size;
  }
  work_.notify_one();
}

std::string BlockWriter::finish() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  if (error_ != 0) fail(WRITE_FAILED, error_);
  return sha_.hex();
}

void BlockWriter::wait() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || size_ > 0; });
    if (stop_) return;
    const char* data = data_;
    const std::size_t size = size_;
    lock.unlock();
    int err = 0;
    try {
      sha_.add(data, size);
      if (out_ >= 0) {
        err = write_all(out_, {data, size});
        // The disk starts on the block now, while the next ones arrive: the sync that makes
        // the file durable then has little left to wait for.
        if (err == 0 && write_back_)
          ::sync_file_range(out_, static_cast<off_t>(written_), static_cast<off_t>(size),
                            SYNC_FILE_RANGE_WRITE);
        written_ += size;
        // A kept file is made durable now and then, not block by block: after a power loss
        // most of it is still there to go on from.
        if (err == 0 && durable_ &&
            (written_ - synced_ >= kDurableEvery ||
             std::chrono::steady_clock::now() - synced_at_ >= kDurableAge)) {
          ::fdatasync(out_);
          synced_ = written_;
          synced_at_ = std::chrono::steady_clock::now();
        }
      } else if (held_)
        held_->append(data, size);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    } catch (...) {
      err = EIO;
    }
    lock.lock();
    if (err != 0 && error_ == 0) error_ = err;
    size_ = 0;
    done_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------
// The file

Receiver::Receiver(FileStore& store) : store_(store) {}

Receiver::~Receiver() { abandon(); }

void Receiver::begin(const FileEntry& entry) {
  abandon();
  entry_ = entry;
  received_ = 0;
  filled_ = 0;
  resumed_ = false;
  failed_ = false;
}

std::uint64_t Receiver::resume(const FileEntry& entry,
                               const std::function<void(std::string_view)>& also) {
  begin(entry);
  if (entry.size <= kBlockSize || store_.kept_length(entry.path, entry.sha1) == 0) return 0;
  std::uint64_t kept = 0;
  out_ = store_.create_temporary(entry.path, entry.sha1, true, &kept);
  if (kept == 0) {
    // Not kept after all (another process has it, or the directory takes no file): the
    // file begins as any other.
    if (out_.valid()) {
      out_.reset();
      store_.discard(entry.path);
    }
    return 0;
  }
  // Kept whole: the last byte is asked for again, so that the answer is a range all the same.
  if (kept >= entry.size) {
    kept = entry.size - 1;
    if (::ftruncate(out_.get(), static_cast<off_t>(kept)) != 0 ||
        ::lseek(out_.get(), static_cast<off_t>(kept), SEEK_SET) != static_cast<off_t>(kept)) {
      spooling_ = true;
      drop();
      return 0;
    }
  }
  writer_.start(out_.get(), nullptr, store_.replaces(entry.path), kept, true);
  spooling_ = true;
  if (!blocks_[current_]) blocks_[current_] = std::make_unique<char[]>(kBlockSize);
  char* buffer = blocks_[current_].get();
  for (std::uint64_t at = 0; at < kept;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, kept - at));
    const ssize_t n = ::pread(out_.get(), buffer, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop();  // unreadable: of no use
      return 0;
    }
    writer_.prefix(buffer, static_cast<std::size_t>(n));
    if (also) also({buffer, static_cast<std::size_t>(n)});
    at += static_cast<std::uint64_t>(n);
  }
  received_ = kept;
  resumed_ = true;
  return kept;
}

void Receiver::abandon() { close(true); }

void Receiver::drop() {
  failed_ = true;
  close(false);
}

void Receiver::close(bool keep) {
  if (!spooling_) return;
  // The bytes of the current block go to a kept file too: every byte received stays.
  if (keep && !failed_ && out_.valid() && filled_ > 0) {
    try {
      writer_.write(blocks_[current_].get(), filled_);
    } catch (...) {
    }
    filled_ = 0;
  }
  writer_.wait();  // nothing may still be writing to the file
  spooling_ = false;
  if (out_.valid()) {
    out_.reset();
    if (keep && !failed_)
      store_.leave(entry_.path);
    else
      store_.discard(entry_.path);
  }
  held_.clear();
  held_.shrink_to_fit();
}

bool Receiver::add(std::string_view piece) {
  if (piece.size() > entry_.size - received_) {
    received_ = entry_.size + 1;
    const bool resumed = resumed_;
    drop();
    if (resumed) return false;
    throw FatalError(DOWNLOAD_FAILED);
  }
  received_ += piece.size();
  while (!piece.empty()) {
    if (!blocks_[current_]) blocks_[current_] = std::make_unique<char[]>(kBlockSize);
    if (filled_ == 0) block_start_ = std::chrono::steady_clock::now();
    const std::size_t n = std::min(piece.size(), kBlockSize - filled_);
    std::memcpy(blocks_[current_].get() + filled_, piece.data(), n);
    filled_ += n;
    piece.remove_prefix(n);
    if (filled_ == kBlockSize) hand_over();
  }
  // A large file's bytes do not wait long in memory: cut short, it keeps them.
  if (filled_ > 0 && entry_.size > kBlockSize &&
      std::chrono::steady_clock::now() - block_start_ >= kBlockAge)
    hand_over();
  return true;
}

// The current block goes to the writer, and the next one is filled meanwhile. The first
// hand-over of a file opens its temporary file: for a large file, the one kept under its
// digest.
void Receiver::hand_over() {
  if (!spooling_) {
    const bool large = entry_.size > kBlockSize;
    out_ = store_.create_temporary(entry_.path, large ? entry_.sha1 : std::string());
    writer_.start(out_.get(), out_.valid() ? nullptr : &held_, store_.replaces(entry_.path), 0,
                  large);
    spooling_ = true;
  }
  writer_.write(blocks_[current_].get(), filled_);
  current_ ^= 1;
  filled_ = 0;
}

void Receiver::finish() {
  if (!complete()) throw FatalError(DOWNLOAD_FAILED);
}

bool Receiver::complete() {
  if (received_ != entry_.size) {
    abandon();  // cut short: what arrived is kept
    return false;
  }
  const std::string_view last(blocks_[current_] ? blocks_[current_].get() : "", filled_);
  if (!spooling_) {
    // Small enough to be checked before anything is written.
    small_sha_.restart();
    small_sha_.add(last.data(), last.size());
    if (!same_hex_ignoring_case(small_sha_.hex(), entry_.sha1)) return false;
    store_.store(entry_.path, last);
    return true;
  }
  try {
    writer_.write(last.data(), last.size());
    filled_ = 0;
    if (!same_hex_ignoring_case(writer_.finish(), entry_.sha1)) {
      drop();
      return false;
    }
    if (out_.valid()) {
      set_mode_755(out_.get());
      store_.stage(entry_.path, std::move(out_), entry_.size);
    } else {
      store_.write_in_place(entry_.path, held_);
    }
  } catch (...) {
    abandon();
    throw;
  }
  spooling_ = false;
  resumed_ = false;
  held_.clear();
  held_.shrink_to_fit();
  return true;
}

}  // namespace talvio::sync
