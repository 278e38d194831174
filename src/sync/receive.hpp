#pragma once
// The file that is arriving: hashed as it comes, held in memory while it is small, written to
// its temporary file as it comes once it is not, so that memory stays the same whatever the
// size of the files.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/fd.hpp"
#include "sync/file_list.hpp"
#include "sync/sha1.hpp"
#include "sync/store.hpp"

namespace talvio::sync {

// Bytes are gathered in blocks of this size. A file that fits in one is checked before
// anything is written; a larger one goes to disk a block at a time.
inline constexpr std::size_t kBlockSize = std::size_t(4) << 20;

// Hashes blocks and writes them out on a thread of its own, while the next block arrives.
class BlockWriter {
 public:
  BlockWriter() = default;
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The next file: its blocks go to `out`, or are kept in `held` when `out` is not valid.
  // With `write_back`, the disk starts on each block at once (a file that will be synced).
  void start(int out, std::string* held, bool write_back);
  // Hands over a block; it must stay untouched until the next hand-over or wait() returns.
  // Stops with "Failed to write the buffer" when an earlier block could not be written.
  void write(const char* data, std::size_t size);
  // Waits for every block handed over, then gives their digest.
  std::string finish();
  // Waits for every block handed over; failures are not reported.
  void wait();

 private:
  void run();
  void wait_idle(std::unique_lock<std::mutex>& lock);

  Sha1 sha_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;  // of the block waiting to be handled; 0 when idle
  int out_ = -1;
  std::uint64_t written_ = 0;  // to `out_`, by the thread
  bool write_back_ = false;
  std::string* held_ = nullptr;
  int error_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The files of one download phase, received one after the other.
class Receiver {
 public:
  explicit Receiver(FileStore& store);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // A new file begins; what is left of the previous one is abandoned.
  void begin(const FileEntry& entry);
  // A piece of its body. Past the listed size the file has already failed its check: stops
  // at once with "Failed when downloading the file".
  void add(std::string_view piece);
  // The body ended. Stops with "Failed when downloading the file" unless it has the listed
  // length and digest (in either case); then the file is stored and staged for renaming.
  void finish();
  // The same, but false instead of the stop: the file is then abandoned.
  bool complete();
  // Removes the temporary file of a file that will not be finished.
  void abandon();

 private:
  void hand_over();

  FileStore& store_;
  FileEntry entry_;
  std::uint64_t received_ = 0;
  std::unique_ptr<char[]> blocks_[2];
  int current_ = 0;
  std::size_t filled_ = 0;  // bytes in the current block
  bool spooling_ = false;   // blocks go to the writer
  Fd out_;                  // the temporary file, when the directory takes one
  std::string held_;        // the bytes, when it does not: written in place once checked
  Sha1 small_sha_;
  BlockWriter writer_;
};

}  // namespace talvio::sync
