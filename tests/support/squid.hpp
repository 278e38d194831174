#pragma once
// A real squid on loopback, asking for one proxy authentication scheme: Basic, Digest or NTLM
// (Debian's helpers: basic_ncsa_auth, digest_file_auth, ntlm_fake_auth). No cache; its
// configuration and logs live in a temporary directory.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/env.hpp"

namespace talvio::test {

class Squid {
 public:
  enum class Scheme { Basic, Digest, Ntlm };
  struct Options {
    Scheme scheme = Scheme::Basic;
    // The one user let through. ntlm_fake_auth takes any password; squid then lets through
    // only user names that begin with this one (see logged_user()).
    std::string user = "pupil";
    std::string password = "secret";
    std::vector<int> connect_ports;  // ports CONNECT may reach (the devserver's)
  };

  // One line of access.log.
  struct Entry {
    std::string status;  // "TCP_TUNNEL/200", "TCP_DENIED/407"...
    std::string method;  // "CONNECT", "GET"...
    std::string url;
    std::string user;  // "-" when none was authenticated
  };

  // Picks a free port, starts squid in the foreground and waits (bounded) until it accepts
  // connections; throws std::runtime_error on failure.
  explicit Squid(Options options);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"
  // squid writes a line when a request ends, a tunnel when its connection closes.
  std::vector<Entry> entries() const;
  // Waits (bounded) until `ready` holds for the entries, and returns them as they are then.
  std::vector<Entry> entries_when(
      const std::function<bool(const std::vector<Entry>&)>& ready) const;
  std::string cache_log() const;  // squid's own messages, for failures

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace talvio::test
