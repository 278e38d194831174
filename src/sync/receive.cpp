#include "sync/receive.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "sync/failures.hpp"

namespace talvio::sync {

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

void BlockWriter::start(int out, std::string* held, bool write_back) {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  sha_.restart();
  out_ = out;
  held_ = held;
  error_ = 0;
  written_ = 0;
  write_back_ = write_back;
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
}

void Receiver::abandon() {
  if (!spooling_) return;
  writer_.wait();  // nothing may still be writing to the file
  spooling_ = false;
  if (out_.valid()) {
    out_.reset();
    store_.discard(entry_.path);
  }
  held_.clear();
  held_.shrink_to_fit();
}

void Receiver::add(std::string_view piece) {
  if (piece.size() > entry_.size - received_) {
    received_ = entry_.size + 1;
    abandon();
    throw FatalError(DOWNLOAD_FAILED);
  }
  received_ += piece.size();
  while (!piece.empty()) {
    if (!blocks_[current_]) blocks_[current_] = std::make_unique<char[]>(kBlockSize);
    const std::size_t n = std::min(piece.size(), kBlockSize - filled_);
    std::memcpy(blocks_[current_].get() + filled_, piece.data(), n);
    filled_ += n;
    piece.remove_prefix(n);
    if (filled_ == kBlockSize) hand_over();
  }
}

// The current block goes to the writer, and the next one is filled meanwhile. The first
// hand-over of a file opens its temporary file.
void Receiver::hand_over() {
  if (!spooling_) {
    out_ = store_.create_temporary(entry_.path);
    writer_.start(out_.get(), out_.valid() ? nullptr : &held_, store_.replaces(entry_.path));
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
    abandon();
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
      abandon();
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
  held_.clear();
  held_.shrink_to_fit();
  return true;
}

}  // namespace talvio::sync
