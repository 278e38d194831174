#pragma once
// A real tinyproxy on loopback, for the proxy modes.
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/env.hpp"

namespace talvio::test {

class TinyProxy {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    std::vector<int> connect_ports;  // ports CONNECT may reach (the devserver's)
    // Certificate and key files: a real stunnel in front of the proxy takes TLS connections
    // (an https:// proxy) and passes what is inside them on to tinyproxy.
    std::optional<std::pair<std::string, std::string>> tls_front;
  };

  // Picks a free port, starts tinyproxy (and stunnel) in the foreground and waits (bounded)
  // until the ports accept connections; throws std::runtime_error on failure.
  explicit TinyProxy(Options options);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::string log() const;  // everything tinyproxy wrote so far
  std::string tls_url() const;  // "https://127.0.0.1:PORT" of the TLS front
  std::string tls_log() const;  // everything stunnel wrote so far

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  pid_t tls_pid_ = -1;
  int tls_port_ = 0;
};

}  // namespace talvio::test
