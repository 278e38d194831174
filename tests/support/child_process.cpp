/*
 * Starts child processes with posix_spawnp and collects their output and exit status. spawn_child
 * does the spawning for the other functions, which differ in the file actions they pass for the
 * output: a pipe in spawn_with_output, a log file in start_listening. A returned pid belongs to
 * the caller, who has to reap it; terminate_child stops and reaps a child, while run_program reaps
 * its own.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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

CleanSignals::CleanSignals() {
  posix_spawnattr_init(&value);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec resets handlers by itself but keeps an ignored signal ignored, so a test process that
  // ignores SIGPIPE would otherwise pass that on to the child.
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&value, &none);
  posix_spawnattr_setsigdefault(&value, &defaults);
  posix_spawnattr_setflags(&value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

CleanSignals::~CleanSignals() { posix_spawnattr_destroy(&value); }

pid_t spawn_child(std::vector<std::string> argv,
                  const std::function<void(posix_spawn_file_actions_t*)>& redirect) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The array has to end in a null pointer. The others point into `argv`, this function's own
  // copy, which outlives the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  redirect(&actions);
  CleanSignals attr;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr.value, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

Spawned spawn_with_output(std::vector<std::string> argv) {
  int out[2];
  // Close-on-exec keeps the original ends out of the child; the dup2 onto descriptor 1 makes a
  // copy without that flag. A writing end left open elsewhere would keep the reader from seeing
  // the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = spawn_child(std::move(argv), [&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_adddup2(actions, out[1], 1);
    });
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  return {pid, out[0]};
}

void terminate_child(pid_t pid) {
  // kill() takes 0 and negative numbers as groups of processes, so the -1 that stands for "no
  // child" must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Either reaped just now or not ours to wait for (ECHILD): the number may be given to another
    // process, so it is not signalled again.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket is closed before returning, so the number is not reserved for the caller.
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

pid_t start_listening(std::vector<std::string> argv, const std::string& log_file, int port) {
  const pid_t pid = spawn_child(std::move(argv), [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(actions, 1, 2);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before the port, so a child that has ended is reaped here and the full wait is not
    // spent on it.
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (accepts(port)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  terminate_child(pid);
  return -1;
}

std::pair<int, std::string> run_program(std::vector<std::string> argv) {
  Spawned child = spawn_with_output(std::move(argv));
  std::string text;
  char buf[4096];
  ssize_t n;
  // The output is read to its end before waiting: a child that fills the pipe blocks in its write
  // and would never exit.
  while ((n = ::read(child.out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

}  // namespace talvio::test
