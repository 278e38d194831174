#pragma once
// A cache of file contents shared by the users of one computer (or, mounted from a server, of
// a whole school), named by their SHA-1: a second source of bytes for a stale file. Anyone
// may write into it, so nothing in it is trusted. An entry is used only through the bytes
// read from it, which are hashed as they are read and stored only when they have the listed
// length and digest: a poisoned entry costs a download, nothing more. Every failure of the
// cache, reading or filling it, is silent and leads back to the service.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/fd.hpp"
#include "service/http_client.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

class SharedCache {
 public:
  // `dir` empty or not an existing directory: no cache at all.
  explicit SharedCache(const std::string& dir);
  // Waits for the copies under way.
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  bool enabled() const { return dir_.valid(); }

  // The entry of `entry` as a body to receive, when it is a regular file (not a link, not a
  // FIFO) of exactly the listed size; null otherwise.
  std::shared_ptr<HttpResponse> open(const FileEntry& entry);

  // Copies a file received from the service and verified into the cache, on a thread of its
  // own; `content` is open for reading on it.
  void fill(const FileEntry& entry, Fd content);

  // Waits until every copy handed over is done.
  void drain();

 private:
  struct Job {
    std::string name;
    Fd content;
  };
  void run();
  void copy(const Job& job);

  Fd dir_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job> jobs_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

// The name of a listed digest in the cache: 40 lower-case hexadecimal digits, or empty when
// the listed text is not a digest.
std::string cache_name(const std::string& sha1);

}  // namespace talvio::sync
