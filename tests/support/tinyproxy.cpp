#include "support/tinyproxy.hpp"
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace talvio::test {
namespace {

using Clock = std::chrono::steady_clock;


int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) ::close(s);
    throw std::runtime_error("no free loopback port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}


// Starts `argv` in the foreground with its output appended to `log_file` and waits (bounded)
// until `port` accepts connections. Returns the child, or -1 when it ended or never listened.
pid_t start_listening(std::vector<std::string> argv, const std::string& log_file, int port) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  CleanSignals attr;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr.value, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (accepts(port)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  terminate_child(pid);
  return -1;
}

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
    for (int p : options.connect_ports) text += "ConnectPort " + std::to_string(p) + "\n";
    write_file(config, text);
    pid_ = start_listening({"tinyproxy", "-d", "-c", config}, log_file, port_);
  }
  if (pid_ < 0) throw std::runtime_error("tinyproxy did not start; its log:\n" + log());
  if (!options.tls_front) return;

  const std::string tls_config = dir_.path() + "/stunnel.conf";
  for (int attempt = 0; attempt < 5 && tls_pid_ < 0; ++attempt) {
    tls_port_ = free_loopback_port();
    write_file(tls_config, "foreground = yes\npid =\ndebug = info\n[proxy]\naccept = 127.0.0.1:" +
                               std::to_string(tls_port_) + "\nconnect = 127.0.0.1:" +
                               std::to_string(port_) + "\ncert = " + options.tls_front->first +
                               "\nkey = " + options.tls_front->second + "\n");
    tls_pid_ = start_listening({"stunnel4", tls_config}, dir_.path() + "/stunnel.log", tls_port_);
  }
  if (tls_pid_ < 0) {
    terminate_child(pid_);
    throw std::runtime_error("stunnel did not start; its log:\n" + tls_log());
  }
}

TinyProxy::~TinyProxy() {
  terminate_child(tls_pid_);
  terminate_child(pid_);
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::tls_url() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }

std::string TinyProxy::log() const { return read_log(dir_.path() + "/tinyproxy.log"); }

std::string TinyProxy::tls_log() const { return read_log(dir_.path() + "/stunnel.log"); }

}  // namespace talvio::test
