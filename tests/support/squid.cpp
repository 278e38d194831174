#include "support/squid.hpp"
#include "support/child_process.hpp"

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvio::test {
namespace {

constexpr const char* kHelpers = "/usr/lib/squid/";

std::string config_text(const Squid::Options& o, const std::string& dir, int port,
                        const char* effective_user) {
  std::string t = "http_port 127.0.0.1:" + std::to_string(port) + "\n";
  t += "pid_filename " + dir + "/squid.pid\n";
  t += "logformat talvio %Ss/%>Hs %rm %ru %un\n";
  t += "access_log stdio:" + dir + "/access.log talvio\n";
  t += "cache_log " + dir + "/cache.log\n";
  t += "coredump_dir " + dir + "\n";
  if (effective_user != nullptr) t += std::string("cache_effective_user ") + effective_user + "\n";
  // No cache, no neighbours, and a stop without the default 30 s of grace.
  t += "cache deny all\ncache_store_log none\nnetdb_filename none\npinger_enable off\n"
       "icp_port 0\nhtcp_port 0\nshutdown_lifetime 0 seconds\n";

  std::string user_acl = "acl user proxy_auth " + o.user + "\n";
  switch (o.scheme) {
    case Squid::Scheme::Basic:
      t += "auth_param basic program " + std::string(kHelpers) + "basic_ncsa_auth " + dir +
           "/basic.passwd\nauth_param basic children 2 startup=1\nauth_param basic realm Talvio\n";
      break;
    case Squid::Scheme::Digest:
      t += "auth_param digest program " + std::string(kHelpers) + "digest_file_auth " + dir +
           "/digest.passwd\nauth_param digest children 2 startup=1\n"
           "auth_param digest realm Talvio\n";
      break;
    case Squid::Scheme::Ntlm:
      // Debian 12's ntlm_fake_auth reads one byte too many of the user name ("pupil" arrives
      // as "pupilw"), so the user is matched by its beginning.
      t += "auth_param ntlm program " + std::string(kHelpers) +
           "ntlm_fake_auth -S\nauth_param ntlm children 2 startup=1\n";
      user_acl = "acl user proxy_auth_regex ^" + o.user + "\n";
      break;
  }
  t += user_acl;
  t += "acl CONNECT method CONNECT\nacl service_ports port";
  for (int p : o.connect_ports) t += " " + std::to_string(p);
  t += "\nhttp_access deny CONNECT !service_ports\n";
  // A proxy_auth rule last on a deny line: squid asks again (407) rather than forbids (403).
  t += "http_access deny !user\nhttp_access allow all\n";
  return t;
}

std::string md5_crypt(const std::string& password) {
  crypt_data data{};
  const char* hash = ::crypt_r(password.c_str(), "$1$talvio$", &data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt failed");
  return hash;
}

}  // namespace

Squid::Squid(Options options) {
  const std::string dir = dir_.path();
  write_file(dir + "/basic.passwd", options.user + ":" + md5_crypt(options.password) + "\n");
  write_file(dir + "/digest.passwd", options.user + ":" + options.password + "\n");
  // As root, squid and its helpers run as the "proxy" user: the directory is theirs.
  const char* effective_user = nullptr;
  if (::geteuid() == 0) {
    const passwd* proxy = ::getpwnam("proxy");
    if (proxy == nullptr) throw std::runtime_error("no user \"proxy\" for squid to run as");
    if (::chown(dir.c_str(), proxy->pw_uid, proxy->pw_gid) != 0)
      throw std::runtime_error("cannot give the squid directory to \"proxy\"");
    effective_user = "proxy";
  }
  const std::string config = dir + "/squid.conf";
  // A free port may be taken by someone else before squid binds it: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    write_file(config, config_text(options, dir, port_, effective_user));
    // Its own service name: nothing shared with a system squid or another test's.
    pid_ = start_listening({"squid", "-N", "-n", "talvio" + std::to_string(port_), "-f", config},
                           dir + "/squid.out", port_);
  }
  if (pid_ < 0) {
    throw std::runtime_error("squid did not start; it said:\n" + read_file(dir + "/squid.out") +
                             cache_log());
  }
}

Squid::~Squid() { terminate_child(pid_); }

std::string Squid::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Squid::cache_log() const { return read_file(dir_.path() + "/cache.log"); }

std::vector<Squid::Entry> Squid::entries() const {
  std::vector<Entry> out;
  std::istringstream in(read_file(dir_.path() + "/access.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    // A connection that sent no request ("-") is the readiness check of the start.
    if (fields >> e.status >> e.method >> e.url >> e.user && e.method != "-") {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<Squid::Entry> Squid::entries_when(
    const std::function<bool(const std::vector<Entry>&)>& ready) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Entry> now = entries();
  while (!ready(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = entries();
  }
  return now;
}

}  // namespace talvio::test
