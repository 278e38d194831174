#pragma once
// The check: whether each listed file is already in the software directory, by length first
// and by SHA-1 only when the length matches; and the check-ahead thread that shares the work.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

// What ends a reading early: the end of the stream, or the end of a check that no longer
// needs it. Either flag may be absent.
struct StopFlags {
  const std::atomic<bool>* a = nullptr;
  const std::atomic<bool>* b = nullptr;
  bool raised() const {
    return (a && a->load(std::memory_order_relaxed)) || (b && b->load(std::memory_order_relaxed));
  }
};

// Whether the file at `local` has the entry's length and digest. A file that is there but
// cannot be read stops with "Failed to read the file <local>". A raised `stop` ends the
// reading early; the verdict is then meaningless.
// `base`, when open, is the software directory: the entry's path is then walked from there
// rather than from the root.
bool up_to_date(const std::string& local, const EntryRef& entry, StopFlags stop = {},
                int base = -1);

// The verdicts of the check, worked out by a thread of their own as well as by the steps: a
// check of many small files is nearly all system calls, and two cores get through them in
// about half the time. Entries are taken in list order by whichever side is free, and a step
// whose entry is still being read takes the next one meanwhile rather than sleep; each step
// reports the verdict of its own entry, so lines, events and errors come as they would without.
// Each entry is read from the list once, by whichever side takes it.
class CheckAhead {
 public:
  // `files` must stay where it is until this is destroyed.
  CheckAhead(const Json& files, std::string software_dir, const std::atomic<bool>& cancelled);
  ~CheckAhead();
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;

  // Entry i as read from the list; rethrows what reading it raised (an invalid entry). The
  // step asks for it before its verdict; one nobody has taken yet, the step takes itself.
  const EntryRef& entry(std::size_t i);
  // Whether entry i is up to date; rethrows what checking the file raised.
  bool verdict(std::size_t i);

 private:
  enum : int { kPending, kRead, kInvalid, kUpToDate, kStale, kFailed };
  struct Slot {
    std::atomic<int> state{kPending};
    EntryRef entry;            // written before state becomes kRead
    std::exception_ptr error;  // written before state becomes kInvalid or kFailed
  };

  bool stopped() const { return stop_ || cancelled_; }
  // Takes the next entry nobody has taken, reads it and checks its file; false when none is
  // left.
  bool work_one();
  // False when the entry is invalid.
  bool read(Slot& slot, std::size_t i);
  void check(Slot& slot);
  static void publish(Slot& slot, int state);

  const Json& files_;
  const std::string dir_;
  const std::atomic<bool>& cancelled_;
  const int base_;  // the software directory, opened once; -1 when it could not be
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::vector<Slot> slots_;
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t own_ = kNone;  // the entry the step took itself, read but not yet checked
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace talvio::sync
