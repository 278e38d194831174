#pragma once
// The shared cache's writer: the pieces of the fills written as they arrive, by one thread;
// each verified fill made durable and given its entry's name, by another, so that a sync
// (a busy share may take a second per file) never holds the pieces of the next file back.
//
// The synchronisation never waits for it. When its owner lets it go, the work left goes on in
// the background; the process's end waits for it at most kCacheWait, then removes every fill
// not yet an entry.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/cache_entries.hpp"
#include "sync/cache_fills.hpp"

namespace talvio::sync {

// The most the end of the process waits for the cache's work left.
inline constexpr std::chrono::milliseconds kCacheWait{1000};
// The most the download waits, in all for the run, for a writer that has fallen behind
// before the fill it cannot keep up with is dropped.
inline constexpr std::chrono::milliseconds kQueueGrace{500};

class CacheWriter : public std::enable_shared_from_this<CacheWriter> {
 public:
  // `trusted`: whose names an entry may not go beside (see CacheFill::become_entry).
  static std::shared_ptr<CacheWriter> make(Trusted trusted);

  // A fill was made: it holds a descriptor until it ends.
  void opened();
  std::size_t open_fills();
  std::uint64_t queued_bytes();

  // A piece of the body of `fill`'s file, as it arrives. Past the budget of bytes waiting
  // (the cache is slower than the link), it waits for room while the run's kQueueGrace lasts;
  // then the fill is dropped and its followers take it over.
  void add(const std::shared_ptr<CacheFill>& fill, std::string_view piece);
  // The file's body has ended: with `verified`, the fill becomes an entry once durable;
  // otherwise it is removed.
  void finish(std::shared_ptr<CacheFill> fill, bool verified);

  // The owner is done with it: what is left is done in the background.
  void let_go();
  // Waits until every fill handed over has ended, however long it takes.
  void wait_until_idle();

  // At the process's end: waits at most kCacheWait for the work left, then removes every
  // fill not yet an entry.
  static void end_of_process();

  explicit CacheWriter(Trusted trusted) : trusted_(std::move(trusted)) {}

 private:
  struct Job {
    std::shared_ptr<CacheFill> fill;
    std::string bytes;
    bool done = false, verified = false;
  };
  void push(Job job);
  void write_pieces();
  void make_entries();
  bool idle() const {
    return jobs_.empty() && to_name_.empty() && !writing_ && !naming_;
  }

  Trusted trusted_;
  std::mutex mutex_;
  std::condition_variable pieces_, fills_done_, changed_;
  std::deque<Job> jobs_;
  std::vector<std::shared_ptr<CacheFill>> to_name_;  // verified, to make durable
  std::uint64_t queued_bytes_ = 0;
  std::size_t fills_ = 0;
  bool started_ = false, writing_ = false, naming_ = false;
  bool let_go_ = false, pieces_over_ = false, no_namer_ = false;
  std::atomic<bool> abandoned_{false};
  // What the pieces may still wait, in all, for a writer that is behind.
  std::chrono::steady_clock::duration grace_left_ = kQueueGrace;
};

}  // namespace talvio::sync
