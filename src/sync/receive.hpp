#pragma once
// The file that is arriving: its bytes, held whole until they are checked, and their SHA-1,
// taken as the pieces come.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sync/file_list.hpp"
#include "sync/sha1.hpp"

namespace talvio::sync {

// Files from this size on are hashed on a thread of their own while they arrive.
inline constexpr std::uint64_t kHashBehindFrom = std::uint64_t(1) << 20;

// One region, reserved for the largest file of the phase and reused for each. Growing a
// string file after file touches fresh pages every time, and where page faults are dear that
// costs more than the transfer itself; huge pages are asked for where the system has them.
class FileBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer() { release(); }
  FileBuffer(FileBuffer&& o) noexcept;
  FileBuffer& operator=(FileBuffer&& o) noexcept;

  // Room for `bytes` without growing; a listed size beyond reason is left to grow as it comes.
  void reserve(std::uint64_t bytes);
  // Growing moves the bytes: views of them end there.
  void append(std::string_view bytes);
  void clear() { size_ = 0; }
  bool fits(std::size_t more) const { return more <= capacity_ - size_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(std::size_t capacity, bool needed);
  void populate(std::size_t upto);
  void release();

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
  ~ReceivedDigest();
  ReceivedDigest(const ReceivedDigest&) = delete;
  ReceivedDigest& operator=(const ReceivedDigest&) = delete;

  // The first `size` bytes at `data` are final and stay where they are until idle() or
  // hex(); `fresh` bytes of them arrived with this piece.
  void received(const char* data, std::size_t size, std::size_t fresh, bool large);
  // Waits until every byte received so far is hashed, so that the memory may move.
  void idle();
  // The digest of everything received, then ready for the next file.
  std::string hex();

 private:
  void run();

  Sha1 sha_;  // used by the thread only while hashed_ < ready_
  std::mutex mutex_;
  std::condition_variable work_, done_;
  const char* data_ = nullptr;
  std::size_t hashed_ = 0, ready_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The files of one download phase, received one after the other into the same memory.
class ReceivedFile {
 public:
  // Room for the largest file of the phase and one byte more.
  explicit ReceivedFile(std::uint64_t largest);

  // A piece of the file listed as `entry`. One byte past the listed size already fails the
  // check: more is not kept, so a service that sends too much cannot exhaust memory.
  void add(std::string_view piece, const FileEntry& entry);
  // Whether what arrived has the entry's length and digest (in either case).
  bool matches(const FileEntry& entry);
  std::string_view bytes() const { return buffer_.view(); }
  // Ready for the next file.
  void clear() { buffer_.clear(); }

 private:
  FileBuffer buffer_;
  std::unique_ptr<ReceivedDigest> digest_;  // of `buffer_`; goes first, while it may read it
};

}  // namespace talvio::sync
