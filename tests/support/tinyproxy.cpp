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


}  // namespace

TinyProxy::TinyProxy(Options options) {
  const std::string config = dir_.path() + "/tinyproxy.conf";
  const std::string log_file = dir_.path() + "/tinyproxy.log";
  // The free port may be taken by someone else before tinyproxy binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    std::string text = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Info\n";
    if (options.basic_auth)
      text += "BasicAuth " + options.basic_auth->first + " " + options.basic_auth->second + "\n";
    for (int p : options.connect_ports) text += "ConnectPort " + std::to_string(p) + "\n";
    write_file(config, text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = "tinyproxy";
    std::string d = "-d", c = "-c", cfg = config;
    char* argv[] = {program.data(), d.data(), c.data(), cfg.data(), nullptr};
    CleanSignals attr;
    int rc = ::posix_spawnp(&pid_, "tinyproxy", &actions, &attr.value, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start tinyproxy: ") + std::strerror(rc));

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) terminate_child(pid_);
    pid_ = -1;
  }
  throw std::runtime_error("tinyproxy did not start; its log:\n" + log());
}

TinyProxy::~TinyProxy() { terminate_child(pid_); }

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const {
  try {
    return read_file(dir_.path() + "/tinyproxy.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace talvio::test
