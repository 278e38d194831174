#pragma once
// The fault rules that tests script: what a rule says, which rule a request meets, and how an
// answer goes out under it (in pieces, paused, held until a test steps, cut, hung, or as a
// hostile body).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"

namespace devserver {

// A test rule for the requests of one path (or path prefix, when it ends with "*").
struct Rule {
  std::string path;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "text/plain";
  std::size_t chunk_size = 0;
  int pause_ms = 0;
  std::optional<std::size_t> drop_after;
  bool hang = false;
  std::optional<std::string> redirect_to;
  int times = -1;  // -1: every request
  std::optional<Json> files;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Hostile bodies, sent chunked without a length: `endless` never ends; `gzip_bomb` is that
  // many bytes of zeros, gzip-compressed on the fly and sent with "Transfer-Encoding: gzip".
  bool endless = false;
  std::optional<std::uint64_t> gzip_bomb;
  // Bytes per second of the one link that every answer sent under a rate shares, as a
  // school's pupils share its connection; 0: no limit.
  std::uint64_t rate = 0;
  // Range requests of files: `ignore_range` answers 200 with the whole file, as a server
  // without ranges does; `range_from` answers 206 from that offset, whatever was asked.
  bool ignore_range = false;
  std::optional<std::uint64_t> range_from;
  // Each body piece waits for a step (POST /_control/step) given after the request was
  // recorded, so that a test can send the next piece only once the client has taken the last:
  // pieces that cannot merge on the way, however busy the machine.
  bool step = false;

  // Throws std::invalid_argument on a malformed rule.
  static Rule from_json(const Json& j);
};

// The rules in force, one per path pattern.
class Rules {
 public:
  void set(Rule rule);  // replaces the rule for the same pattern
  void clear();
  // The rule for a request to `path`: an exact rule, else the longest matching prefix. A rule
  // given a number of times is used up once.
  std::optional<Rule> take(const std::string& path);

 private:
  std::mutex mutex_;
  std::map<std::string, Rule> rules_;
};

// Hung requests and the pauses between pieces. Both end at shutdown or when the client goes
// away; a hung request also ends at a reset.
class Stalls {
 public:
  // Holds `req` unanswered, then cuts its connection.
  void hang(const httplib::Request& req);
  // Waits `ms` between pieces; false when shutting down or when the client on `fd` went away.
  bool pause(int ms, int fd);
  // Waits until `bytes` have crossed the shared link of `rate` bytes per second, after the
  // bytes of every other answer queued before them; false as pause() is.
  bool through_link(std::size_t bytes, std::uint64_t rate, int fd);
  // The steps given so far; a request's answer under a stepping rule counts its steps from
  // those given before it was recorded.
  std::uint64_t steps();
  // Waits until `steps` steps have been given in all; false as pause() is, or at a reset.
  bool wait_for_steps(std::uint64_t steps, int fd);
  void step();
  void release_hung();
  void shut_down();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point link_free_{};  // when the link's last piece is through
  std::uint64_t generation_ = 0;  // bumped by release_hung
  std::uint64_t steps_ = 0;
};

// An answer as a route (or a rule's fixed answer) gives it, before it is sent.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::optional<std::string> file;  // streamed from disk instead of `body`
  std::uint64_t file_offset = 0;    // where in `file` the body starts (a range)
  std::uint64_t file_size = 0;      // the body's length, from there
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;  // counts the body bytes written, if set
  std::uint64_t steps = 0;  // the steps given before the request was recorded
};

// Puts `answer` into `res`, shaped by `rule` when there is one: its extra headers; the full
// length announced and the body written in pieces with pauses, cut after "drop_after" bytes; or
// a hostile body without a length.
void send(const httplib::Request& req, httplib::Response& res, Answer answer,
          const std::optional<Rule>& rule, Stalls& stalls);

}  // namespace devserver
