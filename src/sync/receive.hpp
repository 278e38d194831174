#pragma once
// The file that is arriving: hashed as it comes, held in memory while it is small, written to
// its temporary file as it comes once it is not, so that memory stays the same whatever the
// size of the files. A large file's temporary file is kept under its digest when the file is
// cut short, and a later run goes on from its end (resume()).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
// A large file's block goes to disk, full or not, at the first piece that finds it this old, so
// that a run cut short on a slow link keeps nearly all it received.
inline constexpr auto kBlockAge = std::chrono::milliseconds(100);
// What a kept file holds is made durable this often (in bytes or time, whichever comes first):
// a power loss then costs little of it, and a fast download few syncs.
inline constexpr std::uint64_t kDurableEvery = std::uint64_t(64) << 20;
inline constexpr auto kDurableAge = std::chrono::seconds(2);

// How the answer to a request for the rest of a file (`Range: bytes=N-`) is taken.
enum class RangeAnswer {
  Rest,     // 206 from N: appended to the kept bytes
  Whole,    // 200: the server ignored the range, the body is the whole file
  Refetch,  // 206 from elsewhere, or 416: dropped, the whole file is asked for
  Failed,   // any other status: taken as a body is, and refused by the check
};
RangeAnswer answer_to_range(std::uint64_t from, long status, std::string_view content_range);

// Hashes blocks and writes them out on a thread of its own, while the next block arrives.
class BlockWriter {
 public:
  BlockWriter() = default;
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The next file: its blocks go to `out`, or are kept in `held` when `out` is not valid.
  // With `write_back`, the disk starts on each block at once (a file that will be synced).
  // `written`: the bytes already in `out` (a kept file), hashed with prefix() first.
  void start(int out, std::string* held, bool write_back, std::uint64_t written = 0,
             bool durable = false);
  // Adds bytes already in the file to the digest (before the first write()).
  void prefix(const char* data, std::size_t size);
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
  bool durable_ = false;  // made durable as it grows (a kept file)
  std::uint64_t synced_ = 0;
  std::chrono::steady_clock::time_point synced_at_{};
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
  // The same, going on from what a run cut short kept of it: its bytes are hashed from disk.
  // Returns their number (the offset to ask the rest from), 0 when nothing usable is kept.
  // At most the listed size less one: the rest is never empty.
  // `also` is given the kept bytes as they are read (the cache's copy of the file).
  std::uint64_t resume(const FileEntry& entry,
                       const std::function<void(std::string_view)>& also = {});
  // Whether the file goes on from kept bytes.
  bool resumed() const { return resumed_; }
  // A piece of its body. Past the listed size the file has already failed its check: stops
  // at once with "Failed when downloading the file", or, for a resumed file, drops what it
  // kept and returns false.
  bool add(std::string_view piece);
  // The body ended. Stops with "Failed when downloading the file" unless it has the listed
  // length and digest (in either case); then the file is stored and staged for renaming.
  void finish();
  // The same, but false instead of the stop: the file is then abandoned.
  bool complete();
  // Leaves a file that will not be finished: a kept file stays, with every byte received,
  // for a later run; any other temporary file is removed.
  void abandon();
  // Removes what is kept of a file whose bytes are wrong.
  void drop();

 private:
  void hand_over();
  void close(bool keep);

  FileStore& store_;
  FileEntry entry_;
  std::uint64_t received_ = 0;
  std::unique_ptr<char[]> blocks_[2];
  int current_ = 0;
  std::size_t filled_ = 0;  // bytes in the current block
  bool spooling_ = false;   // blocks go to the writer
  bool resumed_ = false;    // the first bytes were kept by an earlier run
  bool failed_ = false;     // the bytes are known to be wrong
  std::chrono::steady_clock::time_point block_start_{};  // of the current block's first byte
  Fd out_;                  // the temporary file, when the directory takes one
  std::string held_;        // the bytes, when it does not: written in place once checked
  Sha1 small_sha_;
  BlockWriter writer_;
};

}  // namespace talvio::sync
