#pragma once
// The development web service, started for real for a test: HTTPS on a free loopback port with
// a throwaway CA, plus its test controls (rules and the record of requests).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/fixed_settings.hpp"
#include "core/json.hpp"
#include "support/env.hpp"

namespace talvio::test {

// How the next requests of one path (or path prefix ending with "*") are answered. With
// `status` or `body` set, that fixed answer replaces the route's; otherwise the route answers
// and the rule only shapes how: pieces of `chunk_size` bytes with `pause_ms` between them,
// the connection cut after `drop_after` body bytes (the full length announced), `hang` (never
// answer until reset), `redirect_to` (302, or `status`). `files` replaces the file list of connect answers.
// `times` -1 applies to every request.
struct Rule {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "text/plain";
  std::size_t chunk_size = 0;
  int pause_ms = 0;
  std::optional<std::size_t> drop_after;
  bool hang = false;
  std::optional<std::string> redirect_to;
  int times = -1;
  std::optional<Json> files;
  std::map<std::string, std::string> extra_headers;
  bool endless = false;                     // a body that never ends
  std::optional<std::uint64_t> gzip_bomb;   // zeros sent with "Transfer-Encoding: gzip"
  std::uint64_t rate = 0;  // bytes per second of one link shared by every answer under a rate
  bool ignore_range = false;               // a file asked for with a Range: 200, the whole file
  std::optional<std::uint64_t> range_from;  // ... 206 from this offset, whatever was asked
  bool step = false;       // each body piece waits for a step() given after the request
};

struct RecordedRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::uint64_t sent = 0;  // body bytes of the answer written so far
};

class DevServer {
 public:
  struct Options {
    std::optional<std::string> accounts_json;  // the built-in accounts when absent
    std::string payload_dir;                   // no files when empty
    int port = 0;                              // 0: a free port
    std::string certificate_name;              // localhost and 127.0.0.1 when empty
    int keep_alive_seconds = 0;                // the devserver's own (2 s) when 0
  };

  // Starts the server and waits (bounded) until it listens; throws std::runtime_error on failure.
  // (Two constructors rather than a default argument: GCC cannot use the nested Options'
  // member initialisers inside the enclosing class.)
  DevServer();
  explicit DevServer(Options options);
  ~DevServer();  // SIGTERM, wait, remove the state directory
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:PORT/"
  std::string ca_file() const;
  const std::string& state_dir() const { return state_->path(); }

  void set_rule(const std::string& path, const Rule& rule);
  void reset();  // clears rules and the record, releases hung requests
  void step();   // lets the answers under a `step` rule send one more piece each
  std::vector<RecordedRequest> requests() const;
  Json accounts() const;  // the accounts in use

 private:
  void stop();
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  std::unique_ptr<TempDir> state_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Points this process at the server: the fixed settings name its base URL, and SSL_CERT_FILE
// its CA. Both are restored at the end of the scope.
class UseDevServer {
 public:
  explicit UseDevServer(const DevServer& server);
  ~UseDevServer();
  UseDevServer(const UseDevServer&) = delete;
  UseDevServer& operator=(const UseDevServer&) = delete;

 private:
  FixedSettings saved_;
  ScopedEnv env_;
};

}  // namespace talvio::test
