#pragma once
// A cache of file contents shared by the users of one computer (or, mounted from a server, of
// a whole school), named by their SHA-1: a second source of bytes for a stale file. Anyone
// may write into it, so nothing in it is trusted. Its bytes are used only through what is
// read from it, hashed as it is read and stored only with the listed length and digest: a
// poisoned entry costs a download, nothing more. Every failure of the cache, reading or
// filling it, is silent and leads back to the service.
//
// A class starts together, so the cache also coordinates the fetches under way: the first
// user who needs a file that has no entry becomes its filler. It holds an open file
// description lock on the file it fills, `.fill-DIGEST.N`, which the kernel drops when the
// holder dies; it writes the body there as it arrives and renames it to the digest once
// verified and durable. The others read that file as it grows instead of asking the service.
// A fill whose lock goes without an entry (its filler died or failed) is taken over at once
// under the next N; one that stops growing for kFillStall is taken over too, and its owner's
// fills are not waited on again in this run, so a user who holds locks costs a run one stall.
// Where the file system refuses locks, every user downloads and fills on their own.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "service/http_client.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

// A fill that had not grown for this long is taken over.
inline constexpr std::chrono::seconds kFillStall{10};
// Free space kept beyond what the run still has to write, on a cache that shares the software
// directory's file system: the cache never takes the room of the downloads.
inline constexpr std::uint64_t kRoomMargin = std::uint64_t(64) << 20;

// The fill another user was making ended before the file did: its filler died, failed, or
// (with `stalled_owner`) stopped for kFillStall. The file is to be looked for again.
class FillLost : public BodyError {
 public:
  explicit FillLost(std::optional<uid_t> stalled_owner)
      : BodyError("the fill of the shared cache was given up"), stalled_owner_(stalled_owner) {}
  std::optional<uid_t> stalled_owner() const { return stalled_owner_; }

 private:
  std::optional<uid_t> stalled_owner_;
};

// One file being copied into the cache as its body arrives.
class CacheFill;

// Where the bytes of a stale file come from.
struct Source {
  enum class Kind { Service, Entry, Follow };
  Kind kind = Kind::Service;
  std::shared_ptr<HttpResponse> body;  // the entry, or the growing fill (Entry, Follow)
  uid_t owner = 0;                     // of the fill followed
  std::shared_ptr<CacheFill> fill;     // Service: the copy to make as the body arrives, if any
};

class SharedCache {
 public:
  // `dir` empty or not an existing directory: no cache at all. `software_dir` is where the
  // run writes, for the room rule.
  SharedCache(const std::string& dir, const std::string& software_dir);
  // Waits for the copies under way.
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  bool enabled() const { return dir_ && dir_->valid(); }

  // Where `entry`'s bytes come from: its entry, another user's fill under way, or the
  // service (with a fill to make when this user may). `remaining`: the bytes this run has
  // still to write.
  Source find(const FileEntry& entry, std::uint64_t remaining);
  // The service, with a fill of this user's own when it may: for a file whose entry or
  // followed fill failed.
  Source fill_only(const FileEntry& entry, std::uint64_t remaining);

  // The entry of `entry` as a body to receive, when it is a regular file (not a link, not a
  // FIFO) of exactly the listed size; null otherwise.
  std::shared_ptr<HttpResponse> open(const FileEntry& entry);

  // A piece of the body of `fill`'s file, as it arrives. A fill that the cache cannot keep up
  // with is dropped (its followers then take it over).
  void add(const std::shared_ptr<CacheFill>& fill, std::string_view piece);
  // The file's body has ended: with `verified`, the fill becomes the digest's entry, once
  // durable; otherwise it is removed.
  void finish(std::shared_ptr<CacheFill> fill, bool verified);

  // The fills of `owner` are not waited on again.
  void distrust(uid_t owner);

  // Waits until every copy handed over is done.
  void drain();

 private:
  struct Job {
    std::shared_ptr<CacheFill> fill;
    std::string bytes;
    bool done = false, verified = false;
  };
  enum class Claim { Taken, Exists, NoLocks, Failed };
  Claim claim(const std::string& digest, const std::string& generation, std::uint64_t size,
              std::shared_ptr<CacheFill>& fill);
  std::shared_ptr<CacheFill> lone_fill(const std::string& digest, std::uint64_t size);
  std::shared_ptr<CacheFill> make_fill(Fd file, std::string name, const std::string& digest,
                                       std::uint64_t size);
  bool room_for(std::uint64_t remaining);
  bool trusted(uid_t owner);
  void push(Job job);
  void run();
  void commit(std::vector<std::shared_ptr<CacheFill>>& batch);

  std::shared_ptr<Fd> dir_;
  bool shares_disk_ = true;  // with the software directory
  bool coordinate_ = true;   // false once the file system has refused a lock
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job> jobs_;
  std::uint64_t queued_bytes_ = 0;
  std::size_t fills_ = 0;  // open fills, handed over or not: each holds a descriptor
  bool busy_ = false, stop_ = false;
  std::set<uid_t> distrusted_;
  std::thread thread_;
};

// The name of a listed digest in the cache: 40 lower-case hexadecimal digits, or empty when
// the listed text is not a digest.
std::string cache_name(const std::string& sha1);

}  // namespace talvio::sync
