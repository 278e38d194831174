// The synchronisation's state machine: Started, the check of every listed file, the download
// of the stale ones, the clean walk, Finish. Each call of next() runs one step of one phase
// and yields its event; the phases' work is done by check, receive, store and clean.
#include "sync/file_sync.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "storage/dirs.hpp"
#include "sync/check.hpp"
#include "sync/clean.hpp"
#include "sync/diagnostics.hpp"
#include "sync/failures.hpp"
#include "sync/file_list.hpp"
#include "sync/receive.hpp"
#include "sync/run_lock.hpp"
#include "sync/shared_cache.hpp"
#include "sync/store.hpp"

namespace talvio {

namespace {

using namespace sync;

// Counts converted to 32-bit floats first, then divided, then scaled.
float percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

// The list is shared with its owner (the downloading window), never copied, and read only
// by the check: each entry once, where it lies.
struct Start {
  std::shared_ptr<const Json> files;
};
struct Checking {
  std::vector<FileEntry> pending;
  std::shared_ptr<const Json> files;
  std::size_t index = 0;
  std::unique_ptr<CheckAhead> ahead;  // reads `files`: destroyed first
};
struct Downloading {
  std::shared_ptr<HttpResponse> response;
  std::vector<FileEntry> pending;
  std::size_t index = 0;
  std::unique_ptr<FileStore> store;
  std::unique_ptr<Receiver> received;  // writes through `store`: destroyed first
  std::uint64_t downloaded = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t file_bytes = 0;    // received for the file at `index` from its current source
  std::uint64_t file_counted = 0;  // of `downloaded`, for that file: the most it ever reached

  // The events count a file's bytes once: bytes received again after a source failed (a
  // fill lost, a bad prefix) do not move the bar until they pass where it was.
  void count(std::uint64_t n) {
    file_bytes += n;
    if (file_bytes > file_counted) {
      downloaded += file_bytes - file_counted;
      file_counted = file_bytes;
    }
  }
  // The file's bytes start again at `from` (what is kept of it).
  void restart_file(std::uint64_t from) {
    file_bytes = 0;
    count(from);
  }
};
struct Cleaning {
  std::size_t base_length = 0;  // of the software directory text, cut from each item's path
  Keep keep;
  std::vector<std::string> entries;
  std::vector<unsigned char> kinds;  // of each entry, as the walk's listing gave it
  std::size_t index = 0;
};
struct Finished {};
using SyncState = std::variant<Start, Checking, Downloading, Cleaning, Finished>;

class FileSync : public SyncStream {
 public:
  explicit FileSync(std::shared_ptr<const Json> files) : state_(Start{std::move(files)}) {}
  // The state goes first: a check under way still reads `cancelled_`. A copy into the cache
  // under way is handed to the cache's writer, which removes it: nothing here waits on it.
  ~FileSync() override {
    state_ = Finished{};
    if (cache_) cache_->finish(std::move(fill_), false);
  }

  std::optional<DownloadProgress> next() override {
    if (cancelled_) return std::nullopt;
    return std::visit([this](auto& s) { return step(s); }, state_);
  }

  void cancel() override {
    {
      // Waits for a line being written, so that none follows the return; but never on a
      // writer stuck on an output nobody reads (the window must close all the same).
      // Polled rather than a timed lock: ThreadSanitizer does not follow the clock lock that
      // std::timed_mutex is built on.
      std::unique_lock lock(lines_mutex_, std::try_to_lock);
      const auto until = std::chrono::steady_clock::now() + kLineWait;
      while (!lock.owns_lock() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)lock.try_lock();
      }
      cancelled_ = true;
    }
    signal_->cancel();  // a request still waiting for its head
    std::lock_guard lock(mutex_);
    if (live_) live_->cancel();
  }

 private:
  std::optional<DownloadProgress> step(Start& s) {
    std::shared_ptr<const Json> files = std::move(s.files);
    state_ = Checking{{}, std::move(files), 0};
    return progress::Started{};
  }

  std::optional<DownloadProgress> step(Checking& s) {
    const Json& files = *s.files;
    check_list(files);
    if (!lock_.settled() && !wait_for_lock()) return std::nullopt;
    const std::size_t n = files.size();
    const std::size_t i = s.index;
    if (i == 0) keep_.paths.reserve(n + 2);
    if (!s.ahead && n > 1)
      s.ahead = std::make_unique<CheckAhead>(files, software_directory(), cancelled_);
    const EntryRef entry = s.ahead ? s.ahead->entry(i) : read_entry(files, i);
    const std::string local = software_directory() + *entry.path;
    line({counter(i + 1, n), " Checking ", local, "..."});
    const bool fresh = s.ahead ? s.ahead->verdict(i) : up_to_date(local, entry, {&cancelled_});
    if (cancelled_) return std::nullopt;  // the reading was cut short: no verdict
    if (!fresh) s.pending.push_back(entry.copy());
    // What the clean phase keeps, gathered here so that no later phase reads the list again.
    keep_.paths.insert(keep_form(local));

    if (i + 1 < n) {
      s.index = i + 1;
      return progress::Check{percent(i + 1, n), *entry.path, i + 1, n};
    }
    s.ahead.reset();
    s.files.reset();
    if (s.pending.empty()) return clean_start();
    return download_start(std::move(s.pending));
  }

  std::optional<DownloadProgress> download_start(std::vector<FileEntry> pending) {
    std::uint64_t total_bytes = 0;
    for (const auto& e : pending) total_bytes += e.size;
    const std::uint64_t m = pending.size();
    cache_ = std::make_shared<SharedCache>(fixed_settings().shared_cache_dir, software_directory());
    line({counter(1, m), " Downloading ", pending[0].path, "..."});
    losses_ = 0;
    auto store = std::make_unique<FileStore>(software_directory());
    auto received = std::make_unique<Receiver>(*store);
    received->begin(pending[0]);
    auto response = request(*received, pending[0], total_bytes);
    if (!response) return std::nullopt;
    std::string first = pending[0].path;
    // Bytes kept by an earlier run count as received.
    const float at = kept_ > 0 ? percent(kept_, total_bytes) : 0.0f;
    state_ = Downloading{std::move(response), std::move(pending), 0, std::move(store),
                         std::move(received), kept_, total_bytes, kept_, kept_};
    return progress::Download{at, first, 1, m};
  }

  // A fatal stop may end the process before this state is destroyed: the file that failed
  // leaves no temporary file, and the verified ones are put under their names first. Its
  // fill in the cache is removed by the cache's writer, or at the latest by the process's end.
  std::optional<DownloadProgress> step(Downloading& s) {
    try {
      return download_step(s);
    } catch (...) {
      s.received->abandon();
      try {
        cache_->finish(std::move(fill_), false);
        s.store->commit();
      } catch (...) {
      }
      throw;
    }
  }

  std::optional<DownloadProgress> download_step(Downloading& s) {
    const std::uint64_t m = s.pending.size();
    std::optional<std::string_view> piece;
    flush_lines();
    try {
      piece = s.response->next_piece_view();
    } catch (const FillLost& e) {
      if (cancelled_) return std::nullopt;
      if (e.stalled()) cache_->distrust(followed_);
      // Fills that keep ending early are not followed for ever.
      return look_again(s, ++losses_ < kLosses);
    } catch (const BodyError&) {
      if (cancelled_) return std::nullopt;
      if (source_ != Source::Kind::Service) return look_again(s, false);
      throw FatalError(DOWNLOAD_FAILED);
    }
    if (cancelled_) return std::nullopt;
    if (piece) {
      if (!s.received->add(*piece)) return fetch_whole(s);  // a kept prefix that was wrong
      cache_->add(fill_, *piece);
      s.count(piece->size());
      return progress::Download{percent(s.downloaded, s.total_bytes), s.pending[s.index].path,
                                s.index + 1, m};
    }

    // Nothing is put under the file's name unless its length and digest are right.
    const FileEntry& entry = s.pending[s.index];
    forget_response();
    if (source_ == Source::Kind::Service) {
      // A resumed file that is not the listed one most likely had a bad prefix: the whole
      // file is fetched once more. A whole body that is not stops the run.
      if (s.received->resumed()) {
        if (!s.received->complete()) return fetch_whole(s);
      } else {
        s.received->finish();
      }
      cache_->finish(std::move(fill_), true);
    } else if (!s.received->complete()) {
      // Bytes from the cache that are not the listed file: their owner's names are passed
      // over from now on, and the file is looked for again among the others' entries and
      // fills, so that the class still shares its fetch.
      cache_->distrust(followed_);
      return look_again(s, ++losses_ < kLosses);
    }
    line({INDENT, "Downloaded to ", software_directory(), entry.path});
    s.store->commit_if_due();

    const std::size_t i = s.index;
    if (i + 1 < m) {
      losses_ = 0;
      s.received->begin(s.pending[i + 1]);
      auto response = request(*s.received, s.pending[i + 1], s.total_bytes - s.downloaded);
      if (!response) return std::nullopt;
      line({counter(i + 2, m), " Downloading ", s.pending[i + 1].path, "..."});
      s.response = std::move(response);
      s.index = i + 1;
      s.file_bytes = s.file_counted = 0;
      s.count(kept_);
      return progress::Download{percent(s.downloaded, s.total_bytes), s.pending[i + 1].path,
                                i + 2, m};
    }
    // Every file is under its name, and every replacement durable, before the clean walk
    // looks at the tree. The cache's copies are not waited for.
    s.store->commit();
    return clean_start();
  }

  // The current file's bytes from the cache failed (unreadable, not the listed content, or a
  // fill given up): the file is looked for again, in the cache or only from the service. What
  // came of a fill given up is kept, and only the rest is asked for; the bar does not go back.
  std::optional<DownloadProgress> look_again(Downloading& s, bool use_cache) {
    const FileEntry& entry = s.pending[s.index];
    s.received->begin(entry);
    auto response = request(*s.received, entry, s.total_bytes - s.downloaded, use_cache);
    if (!response) return std::nullopt;
    s.response = std::move(response);
    s.restart_file(kept_);
    return progress::Download{percent(s.downloaded, s.total_bytes), entry.path, s.index + 1,
                              s.pending.size()};
  }

  // The current file went on from kept bytes, and is not the listed file: those are dropped
  // and the whole file is asked for once more, from the service alone, silently.
  std::optional<DownloadProgress> fetch_whole(Downloading& s) {
    const FileEntry& entry = s.pending[s.index];
    s.restart_file(0);
    auto response = fetch_from_start(*s.received, entry, s.total_bytes - s.downloaded);
    if (!response) return std::nullopt;
    s.response = std::move(response);
    return progress::Download{percent(s.downloaded, s.total_bytes), entry.path, s.index + 1,
                              s.pending.size()};
  }

  std::optional<DownloadProgress> clean_start() {
    const std::string software_dir = software_directory();
    Cleaning c;
    c.base_length = software_dir.size();
    c.keep = std::move(keep_);
    keep_own_files(c.keep, software_dir);
    Walk w = walk(software_dir);
    c.entries = std::move(w.paths);
    c.kinds = std::move(w.kinds);
    if (c.entries.empty())
      throw FatalError("Failed to read the software directory " + software_dir,
                       errno_text(w.error));
    const std::uint64_t m = c.entries.size();
    std::string first = c.entries[0].substr(std::min(software_dir.size(), c.entries[0].size()));
    state_ = std::move(c);
    return progress::Clean{0.0f, first, 0, m};
  }

  std::optional<DownloadProgress> step(Cleaning& s) {
    const std::uint64_t m = s.entries.size();
    const std::size_t i = s.index;
    const std::string& path = s.entries[i];
    line({counter(i + 1, m), " Cleaning ", path, "..."});
    if (clean_item(path, s.kinds[i], s.keep)) line({INDENT, "Deleted"});

    if (i + 1 < m) {
      s.index = i + 1;
      const std::string& next = s.entries[i + 1];
      return progress::Clean{percent(i, m), next.substr(std::min(s.base_length, next.size())),
                             i + 2, m};
    }
    state_ = Finished{};
    lock_.release();
    flush_lines();
    return progress::Finish{};
  }

  std::optional<DownloadProgress> step(Finished&) { return std::nullopt; }

  // A diagnostic line, unless the stream was cancelled: once cancel() has returned (the
  // window closed), no further line is written.
  void line(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(lines_mutex_);
    if (!cancelled_) say(parts);
  }

  // While another updater synchronises, this one waits for it. False when cancelled meanwhile.
  bool wait_for_lock() {
    if (!lock_.try_take()) {
      line({"Waiting for another updater to finish its synchronisation..."});
      while (!lock_.try_take()) {
        if (cancelled_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (int err = lock_.unavailable())
      line({"Cannot lock the software directory (", errno_text(err),
            "): synchronising without the lock"});
    return true;
  }

  // Sends the GET of one file and waits for its head, unless the shared cache has a copy of
  // it or another user is fetching it. Null when cancelled meanwhile. `remaining`: the bytes
  // the run still has to write. The file has begun in `received`; what an earlier run kept of
  // it is then used where the answer allows (kept_ says how much).
  std::shared_ptr<HttpResponse> request(Receiver& received, const FileEntry& entry,
                                        std::uint64_t remaining, bool use_cache = true) {
    flush_lines();
    cache_->finish(std::move(fill_), false);
    kept_ = 0;
    Source found = use_cache ? cache_->find(entry, remaining) : cache_->fill_only(entry, remaining);
    source_ = found.kind;
    followed_ = found.origin;
    if (found.kind != Source::Kind::Service) {
      std::lock_guard lock(mutex_);
      live_ = found.body;  // a fill followed waits on another user: cancel() ends that wait
      if (cancelled_) return nullptr;
      return found.body;
    }
    fill_ = std::move(found.fill);
    // Only the rest of a kept file is asked for; the cache's copy gets the kept bytes first.
    const std::uint64_t from =
        received.resume(entry, [this](std::string_view kept) { cache_->add(fill_, kept); });
    auto response = send_get(entry, from);
    if (!response || from == 0) return response;
    switch (answer_to_range(from, response->status(), response->header("content-range"))) {
      case RangeAnswer::Rest:
        kept_ = from;
        return response;
      case RangeAnswer::Whole:   // the body is the whole file, from its first byte
      case RangeAnswer::Failed:  // an error page, refused by the check as ever
        received.begin(entry);
        refill(entry, remaining);
        return response;
      case RangeAnswer::Refetch:
        break;
    }
    // A range from elsewhere, or none to give: the file is fetched whole, as if nothing had
    // been kept.
    response->cancel();
    return fetch_from_start(received, entry, remaining);
  }

  // What was kept of the file is dropped, and the file is asked for from its first byte, from
  // the service alone. Null when cancelled meanwhile.
  std::shared_ptr<HttpResponse> fetch_from_start(Receiver& received, const FileEntry& entry,
                                                 std::uint64_t remaining) {
    forget_response();
    received.drop();
    received.begin(entry);
    refill(entry, remaining);
    return send_get(entry, 0);
  }

  // The cache's copy of the current file has the kept bytes, which the body does not follow
  // on from: it is made again from the first byte.
  void refill(const FileEntry& entry, std::uint64_t remaining) {
    if (!fill_) return;
    cache_->finish(std::move(fill_), false);
    fill_ = cache_->fill_only(entry, remaining).fill;
  }

  // The GET of one file from the service (from byte `from` on), once its head has come. Null
  // when cancelled meanwhile; a transport failure stops the run.
  std::shared_ptr<HttpResponse> send_get(const FileEntry& entry, std::uint64_t from) {
    std::shared_ptr<HttpResponse> response;
    try {
      response = get_file(entry.path, signal_, from);
    } catch (const TransportError& e) {
      cache_->finish(std::move(fill_), false);
      if (cancelled_) return nullptr;
      throw FatalError(e.what());
    }
    std::lock_guard lock(mutex_);
    live_ = response;
    if (cancelled_) {
      response->cancel();
      return nullptr;
    }
    return response;
  }

  void forget_response() {
    std::lock_guard lock(mutex_);
    live_.reset();
  }

  std::shared_ptr<SharedCache> cache_;  // of the download phase
  std::shared_ptr<CacheFill> fill_;     // the cache's copy of the current file, if it makes one
  Source::Kind source_ = Source::Kind::Service;  // of the current file's bytes
  Origin followed_;                     // the entry or fill the file comes from
  int losses_ = 0;                      // entries and fills of the current file that failed
  std::uint64_t kept_ = 0;              // bytes of the current file an earlier run kept
  static constexpr int kLosses = 4;
  Keep keep_;  // the listed files, gathered by the check for the clean phase
  SyncState state_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::mutex lines_mutex_;  // orders each line before or after cancel()
  static constexpr auto kLineWait = std::chrono::milliseconds(200);
  RunLock lock_;  // held from the first check to the end
  std::shared_ptr<HttpResponse> live_;  // the transfer cancel() aborts
  std::shared_ptr<CancelSignal> signal_ = std::make_shared<CancelSignal>();
};

}  // namespace

std::unique_ptr<SyncStream> synchronise_files(std::shared_ptr<const Json> files) {
  return std::make_unique<FileSync>(std::move(files));
}

std::unique_ptr<SyncStream> synchronise_files(Json files) {
  return synchronise_files(std::make_shared<const Json>(std::move(files)));
}

}  // namespace talvio
