/*
 * Runs a tinyproxy child on a loopback port and, when asked, a stunnel child that forwards
 * decrypted TLS to it. The constructor writes each configuration into the temporary directory,
 * starts the proxy before its front, and throws with the child's log if no attempt succeeds. The
 * destructor stops both.
 */
#include "support/tinyproxy.hpp"
#include "support/child_process.hpp"

#include <stdexcept>

namespace talvio::test {
namespace {

// A log that cannot be read gives an empty string, so composing a start failure's message does not
// throw a different error.
std::string read_log(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

TinyProxy::TinyProxy(Options options) {
  const std::string config = dir_.path() + "/tinyproxy.conf";
  const std::string log_file = dir_.path() + "/tinyproxy.log";
  // A free port may be taken by someone else before the child binds it: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    std::string text = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Info\n";
    if (options.basic_auth)
      text += "BasicAuth " + options.basic_auth->first + " " + options.basic_auth->second + "\n";
    // With no ConnectPort line at all, tinyproxy lets CONNECT reach every port.
    for (int p : options.connect_ports) text += "ConnectPort " + std::to_string(p) + "\n";
    write_file(config, text);
    pid_ = start_listening({"tinyproxy", "-d", "-c", config}, log_file, port_);
  }
  if (pid_ < 0) throw std::runtime_error("tinyproxy did not start; its log:\n" + log());
  if (!options.tls_front) return;

  const std::string tls_config = dir_.path() + "/stunnel.conf";
  // Only the front is retried: the proxy keeps port_, which each new stunnel configuration names
  // as its target.
  for (int attempt = 0; attempt < 5 && tls_pid_ < 0; ++attempt) {
    tls_port_ = free_loopback_port();
    write_file(tls_config, "foreground = yes\npid =\ndebug = info\n[proxy]\naccept = 127.0.0.1:" +
                               std::to_string(tls_port_) + "\nconnect = 127.0.0.1:" +
                               std::to_string(port_) + "\ncert = " + options.tls_front->first +
                               "\nkey = " + options.tls_front->second + "\n");
    tls_pid_ = start_listening({"stunnel4", tls_config}, dir_.path() + "/stunnel.log", tls_port_);
  }
  if (tls_pid_ < 0) {
    // The destructor does not run when a constructor throws, so the proxy already started must be
    // stopped here.
    terminate_child(pid_);
    throw std::runtime_error("stunnel did not start; its log:\n" + tls_log());
  }
}

TinyProxy::~TinyProxy() {
  // Both children end before dir_, destroyed after this body, removes their files.
  terminate_child(tls_pid_);
  terminate_child(pid_);
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::tls_url() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }

std::string TinyProxy::log() const { return read_log(dir_.path() + "/tinyproxy.log"); }

std::string TinyProxy::tls_log() const { return read_log(dir_.path() + "/stunnel.log"); }

}  // namespace talvio::test
