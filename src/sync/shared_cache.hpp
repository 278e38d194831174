#pragma once
// A cache of file contents shared by the users of one computer (or, mounted from a server, of
// a whole school), named by their SHA-1: a second source of bytes for a stale file. Anyone
// may write into it, so nothing in it is trusted. Its bytes are used only through what is
// read from it, hashed as it is read and stored only with the listed length and digest: a
// poisoned entry costs a download, nothing more, and its owner's names (on a share that keeps
// no owners, that file) are passed over for the rest of the run. Every failure of the cache, reading or filling it, is silent and leads
// back to the service; and the cache never makes a run wait, fail or lack room where the same
// run without it would not.
//
// Its parts: the entries and their names (cache_entries), the fills that a class shares
// (cache_fills), the writer that copies the bodies and names the entries (cache_writer).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "service/http_client.hpp"
#include "sync/cache_entries.hpp"
#include "sync/cache_fills.hpp"
#include "sync/cache_writer.hpp"
#include "sync/file_list.hpp"
#include "sync/share_calls.hpp"

namespace talvio::sync {

// Free space kept beyond every byte the run still writes, its copies into the cache included,
// where the cache may share the software directory's space.
inline constexpr std::uint64_t kRoomMargin = std::uint64_t(64) << 20;

// Where the bytes of a stale file come from.
struct Source {
  enum class Kind { Service, Entry, Follow };
  Kind kind = Kind::Service;
  std::shared_ptr<HttpResponse> body;  // the entry, or the growing fill (Entry, Follow)
  Origin origin;                       // of the entry or the fill followed
  std::shared_ptr<CacheFill> fill;     // Service: the copy to make as the body arrives, if any
};

// Owned by a shared_ptr: a call stuck on a dead share keeps it (see share_calls.hpp).
class SharedCache : public std::enable_shared_from_this<SharedCache> {
 public:
  // `dir` empty or not an existing directory, or a share found dead in this process: no
  // cache at all. `software_dir` is where the run writes, for the room rule.
  SharedCache(const std::string& dir, const std::string& software_dir);
  // Never waits: the copies under way go on in the background (see cache_writer.hpp).
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  bool enabled() const { return dir_ && dir_->valid(); }

  // Where `entry`'s bytes come from: its entry, another user's fill under way, or the
  // service (with a fill to make when this user may). `remaining`: the bytes this run has
  // still to write into the software directory. Each call on the share, and each piece of a
  // body from it, is bounded (share_calls.hpp): a share that does not answer is dropped.
  Source find(const FileEntry& entry, std::uint64_t remaining);
  // The service, with a fill of this user's own when it may, announced to nobody.
  Source fill_only(const FileEntry& entry, std::uint64_t remaining);

  // A piece of the body of `fill`'s file, as it arrives; never waits for the cache.
  void add(const std::shared_ptr<CacheFill>& fill, std::string_view piece);
  // The file's body has ended: with `verified`, the fill becomes an entry, once durable;
  // otherwise it is removed. Never waits for the cache.
  void finish(std::shared_ptr<CacheFill> fill, bool verified);

  // The names of `origin`'s owner, entries and fills, are passed over for the rest of the run;
  // on a share that keeps no owners, that file alone.
  void distrust(const Origin& origin);

  // Waits until every copy handed over is an entry or removed (for tests and benchmarks).
  void wait_until_idle() { writer_->wait_until_idle(); }

 private:
  struct Trust {
    std::mutex mutex;
    bool by_owner = true;
    std::set<uid_t> distrusted;
    std::set<std::pair<dev_t, ino_t>> passed;  // files, where owners are not kept
    bool admits(const Origin& origin);
  };
  Source find_now(const FileEntry& entry, std::uint64_t remaining);
  Source fill_only_now(const FileEntry& entry, std::uint64_t remaining);
  Source read_in_bounds(Source found);
  Source entry_of(const std::string& digest, std::uint64_t size);
  std::shared_ptr<CacheFill> counted(std::shared_ptr<CacheFill> fill);
  bool room_for(std::uint64_t size, std::uint64_t remaining);
  void look_at_server();
  std::chrono::milliseconds busy_{0};  // what the opens of a share's names may still wait
  bool trusted(const Origin& origin) { return trust_->admits(origin); }

  std::shared_ptr<ShareCalls> calls_;
  std::shared_ptr<Fd> dir_;
  std::string software_dir_;
  bool shares_space_ = true;  // with the software directory
  bool coordinate_ = true;    // false once the file system has refused a lock
  Share share_;
  bool may_fill_ = true;      // false where this user could not remove the fills' names
  std::shared_ptr<Trust> trust_ = std::make_shared<Trust>();
  std::shared_ptr<CacheWriter> writer_;
};

}  // namespace talvio::sync
