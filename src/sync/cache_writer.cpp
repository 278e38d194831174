// The shared cache's writer and namer threads, and the process's end that waits for them.
#include "sync/cache_writer.hpp"

#include <thread>

#include "sync/share_calls.hpp"

namespace talvio::sync {

namespace {

// Bytes waiting for the cache: past this, the cache is slower than the link, and the fill
// that would go beyond it is dropped.
constexpr std::uint64_t kQueueBudget = std::uint64_t(32) << 20;

// Every writer of the process, for its end. Never destroyed: the writers' threads may
// outlive the statics.
struct Writers {
  std::mutex mutex;
  std::vector<std::weak_ptr<CacheWriter>> all;
};
Writers& writers() {
  static Writers* w = new Writers;
  return *w;
}

// Runs end_of_process() when the process ends by returning from main or exit().
struct AtEnd {
  ~AtEnd() { CacheWriter::end_of_process(); }
} at_end;

}  // namespace

std::shared_ptr<CacheWriter> CacheWriter::make(Trusted trusted) {
  auto writer = std::make_shared<CacheWriter>(std::move(trusted));
  auto& w = writers();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.all, [](const auto& p) { return p.expired(); });
  w.all.push_back(writer);
  return writer;
}

void CacheWriter::opened() {
  std::lock_guard lock(mutex_);
  ++fills_;
}

std::size_t CacheWriter::open_fills() {
  std::lock_guard lock(mutex_);
  return fills_;
}

std::uint64_t CacheWriter::queued_bytes() {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void CacheWriter::add(const std::shared_ptr<CacheFill>& fill, std::string_view piece) {
  if (!fill) return;
  try {
    std::unique_lock lock(mutex_);
    if (fill->dropped) return;
    if (queued_bytes_ + piece.size() > kQueueBudget && grace_left_.count() > 0) {
      // A writer that falls behind for a moment (not scheduled on a busy machine, or taking
      // in a resumed file's kept bytes) is waited for, a little in all for the run, rather
      // than losing the copy that a class is following.
      const auto start = std::chrono::steady_clock::now();
      changed_.wait_until(lock, start + grace_left_,
                          [&] { return queued_bytes_ + piece.size() <= kQueueBudget; });
      grace_left_ -= std::min<std::chrono::steady_clock::duration>(
          grace_left_, std::chrono::steady_clock::now() - start);
    }
    if (queued_bytes_ + piece.size() > kQueueBudget) {
      // The cache is slower than the link: this copy goes, and its followers take it over.
      fill->dropped = true;
      push({fill, {}, true, false});
    } else {
      queued_bytes_ += piece.size();
      push({fill, std::string(piece), false, false});
    }
  } catch (...) {
    return;  // no thread, no memory: the cache is never a reason to fail
  }
  pieces_.notify_one();
}

void CacheWriter::finish(std::shared_ptr<CacheFill> fill, bool verified) {
  if (!fill) return;
  try {
    std::lock_guard lock(mutex_);
    if (fill->dropped) return;
    fill->dropped = true;  // nothing more of it
    push({std::move(fill), {}, true, verified});
  } catch (...) {
    return;
  }
  pieces_.notify_one();
}

// Under the mutex. The threads hold the writer until their work is over; they are never
// joined, so that nothing ever waits for them but the process's end.
void CacheWriter::push(Job job) {
  if (!started_) {
    auto self = shared_from_this();
    std::thread([self] { self->write_pieces(); }).detach();  // may throw: nothing is queued
    started_ = true;
    try {
      std::thread([self] { self->make_entries(); }).detach();
    } catch (...) {
      no_namer_ = true;  // verified fills are given up
    }
  }
  jobs_.push_back(std::move(job));
}

void CacheWriter::let_go() {
  {
    std::lock_guard lock(mutex_);
    let_go_ = true;
  }
  pieces_.notify_all();
}

void CacheWriter::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return idle(); });
}

void CacheWriter::write_pieces() {
  std::unique_lock lock(mutex_);
  for (;;) {
    pieces_.wait(lock, [&] { return !jobs_.empty() || let_go_; });
    if (jobs_.empty()) {
      pieces_over_ = true;
      fills_done_.notify_all();
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_bytes_ -= job.bytes.size();
    writing_ = true;
    lock.unlock();
    bool named = false;
    if (!job.done) {
      if (!abandoned_) job.fill->write(job.bytes);
    } else if (job.verified && job.fill->complete() && !abandoned_ && !no_namer_) {
      lock.lock();
      to_name_.push_back(job.fill);
      lock.unlock();
      fills_done_.notify_one();
      named = true;
    } else {
      job.fill->give_up();
    }
    const bool ended = job.done && !named;
    job = {};
    lock.lock();
    writing_ = false;
    if (ended) --fills_;
    changed_.notify_all();
  }
}

// Each entry is durable before it takes its name: after a power loss, an entry is complete
// or absent, never a wrong file that only its owner could remove. The fills waiting are taken
// together: the writeback of all of them is started first, so that the sync of the first
// makes the others' blocks durable with it, and each is named as soon as it is durable.
void CacheWriter::make_entries() {
  std::vector<std::shared_ptr<CacheFill>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    fills_done_.wait(lock, [&] { return !to_name_.empty() || pieces_over_; });
    if (to_name_.empty()) return;
    batch.swap(to_name_);
    naming_ = true;
    lock.unlock();
    for (auto& fill : batch) fill->start_writeback();
    for (auto& fill : batch) {
      if (!abandoned_ && fill->make_durable() && !abandoned_)
        fill->become_entry(trusted_);
      else
        fill->give_up();
      fill.reset();
      lock.lock();
      --fills_;
      changed_.notify_all();
      lock.unlock();
    }
    batch.clear();
    lock.lock();
    naming_ = false;
    changed_.notify_all();
  }
}

void CacheWriter::end_of_process() {
  if (any_share_dead()) leave_share_descriptors_behind();
  std::vector<std::shared_ptr<CacheWriter>> live;
  {
    auto& w = writers();
    std::lock_guard lock(w.mutex);
    for (auto& p : w.all)
      if (auto writer = p.lock()) live.push_back(std::move(writer));
  }
  // Nothing waits for a share found dead: its work would never end.
  const auto until = std::chrono::steady_clock::now() +
                     (any_share_dead() ? std::chrono::milliseconds(0) : kCacheWait);
  bool all_idle = true;
  for (auto& writer : live) {
    std::unique_lock lock(writer->mutex_);
    if (!writer->changed_.wait_until(lock, until, [&] { return writer->idle(); }))
      all_idle = false;
  }
  if (all_idle) return;
  // What is not yet an entry is given up: the threads drop their work, and the names go now,
  // as the threads may be stuck in a sync.
  for (auto& writer : live) writer->abandoned_ = true;
  give_up_every_fill();
  // A writer still under way may be stuck on a server that has gone: so would the closes.
  leave_share_descriptors_behind();
}

}  // namespace talvio::sync
