#pragma once
// The fills of the shared cache: how the users who need a file with no entry share its fetch.
//
// The first user who needs it becomes its filler, announced by the file it fills,
// `.fill-DIGEST.N`; it writes the body there as it arrives, and once verified and durable the
// fill takes the first free name of the digest's entry. The others read that file as it grows
// instead of asking the service. A fill that grows slower than kFillFloor over any window of
// kFillStall is taken over under another N, and passed over for the rest of the run.
//
// On a local file system the filler holds an open file description lock on its file, which
// the kernel drops when the holder dies: a fill whose lock goes without an entry is taken
// over at once, and one this user left unlocked (a run of theirs killed) is removed when met,
// under its lock. On a network share (NFS, SMB) a lock says nothing sure of a filler on
// another computer: SMB clients keep locks taken under a lease to themselves, NFSv3 keeps a
// dead computer's lock, NFSv4 for a lease of 90 s. There the fill's growth alone tells it
// alive: the filler pushes its bytes out to the server at a steady pace, the followers ask
// the server for the file's size, and a fill whose file is removed is taken over at once.
//
// Every fill's name is known to this process until it becomes an entry or is removed, so an
// ending signal (a logout's SIGTERM or SIGHUP, a ^C) removes what the run leaves half-made.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/fd.hpp"
#include "service/http_client.hpp"
#include "sync/cache_entries.hpp"

namespace talvio::sync {

// A followed fill is measured over every window of this length: one that has grown less
// than kFillFloor bytes a second over one is taken over.
inline constexpr std::chrono::seconds kFillStall{10};
// 2 KiB/s: a genuine filler on a 1 Mbit/s school link shared by 60 fills at once still
// grows faster.
inline constexpr std::uint64_t kFillFloor = 2048;
// Names tried for one digest's fill: past them, this user downloads and fills on their own.
inline constexpr int kGenerations = 16;

// How often a follower on a network share asks the server for the fill's size, and how
// often the filler pushes its bytes out: a follower sees them within about a second.
inline constexpr std::chrono::milliseconds kShareLook{200};
inline constexpr std::chrono::milliseconds kSharePush{250};

// What the cache's file system gives (see above). A single-user SMB mount shows every file
// as the mount's user's: owners tell nothing there, and any pupil may remove any name.
struct Share {
  bool remote = false;       // NFS or SMB: liveness by growth alone
  bool owners_kept = true;
  bool nfs = false;          // the fills' bytes go to the server as written
};
Share share_of(int dir);

// The fill another user was making ended before the file did: its filler died, failed, or
// (`stalled`) grew slower than the floor. The file is to be looked for again.
class FillLost : public BodyError {
 public:
  explicit FillLost(bool stalled)
      : BodyError("the fill of the shared cache was given up"), stalled_(stalled) {}
  bool stalled() const { return stalled_; }

 private:
  bool stalled_;
};

// The name of the `generation`th fill of `digest`.
std::string fill_name(const std::string& digest, int generation);

// One file being copied into the cache as its body arrives, under a name of this process.
// Its methods are called by one thread at a time.
class CacheFill {
 public:
  CacheFill(std::shared_ptr<Fd> dir, Fd file, std::string name, std::string digest,
            std::uint64_t size, const Share& share);
  // A fill that did not become an entry leaves nothing: its name goes before its lock.
  ~CacheFill();
  CacheFill(const CacheFill&) = delete;
  CacheFill& operator=(const CacheFill&) = delete;

  void write(std::string_view bytes);
  bool complete() const { return file_.valid() && written_ == size_; }
  std::uint64_t size() const { return size_; }
  int descriptor() const { return file_.get(); }
  // Starts writing the bytes back, without waiting: make_durable() then has less to wait for.
  void start_writeback();
  bool make_durable();
  // Takes the first free name of the digest's entry, never replacing one. Where a trusted
  // regular file of the size is there already, or every name is taken, it is given up.
  void become_entry(const Trusted& trusted);
  // Removes the name, then drops the lock. A name that cannot be removed is emptied.
  void give_up();
  // The fill now goes by `name` instead (its announced name).
  void rename_to(std::string name);

  bool dropped = false;  // guarded by the writer's mutex

 private:
  std::shared_ptr<Fd> dir_;
  Fd file_;
  std::string digest_;
  std::uint64_t size_;
  std::uint64_t written_ = 0;
  Share share_;
  std::chrono::steady_clock::time_point pushed_{};
};

// Removes the names of every fill of this process not yet an entry: at an ending signal, and
// when the process ends before its fills are durable. Waits for a share no longer than for
// any call on it (kShareBound), and not at all once a share is found dead.
void give_up_every_fill();

// 1 when someone holds a write lock on the file, 0 when nobody does, -1 (errno set) when the
// file system cannot tell.
int write_locked(int fd);
bool locks_refused(int err);

// Another user's fill, read as it grows, up to the listed size. It ends in FillLost when the
// fill goes before the bytes have come (its lock, or on a network share its file), or when it
// grows slower than the floor.
std::shared_ptr<HttpResponse> follow_fill(Fd file, std::uint64_t size, bool remote);

enum class Claim { Taken, Exists, NoLocks, Failed };
// Announces this user as the filler of `digest` under `generation`: a new file, locked before
// it takes the name, so that nobody ever sees the name unlocked while its fill is alive; on a
// network share, the new file made under the name itself.
Claim claim_fill(const std::shared_ptr<Fd>& dir, const std::string& digest, int generation,
                 std::uint64_t size, const Share& share, std::shared_ptr<CacheFill>& fill);
// A fill announced to nobody, under a name of its own.
std::shared_ptr<CacheFill> lone_fill(const std::shared_ptr<Fd>& dir, const std::string& digest,
                                     std::uint64_t size, const Share& share);

// Removes `name`, a fill of this user that nobody holds (`seen`: what it was when looked at),
// under its lock, so that a fill announced meanwhile under the name stays. True when removed.
bool remove_dead_fill(int dir, const std::string& name, const struct stat& seen);
// Removes this user's dead fills of `digest`, once it has an entry.
void remove_dead_fills(int dir, const std::string& digest);
// On a network share, once `digest` has an entry: removes every fill name of it that this user
// may remove, dead or alive (their followers then find the entry).
void remove_share_fills(int dir, const std::string& digest, const Share& share);

}  // namespace talvio::sync
