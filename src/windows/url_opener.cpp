#include "windows/url_opener.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/fixed_settings.hpp"

extern char** environ;

namespace talvio {
namespace {

constexpr const char* FAILURE_TEXT = "Failed to open the URL.\n";

void report_failure() { std::fputs(FAILURE_TEXT, stderr); }

// Waits for the opener without retrying forever on signals.
pid_t wait_for(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool exited_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

bool open_website_page(const std::string& path) {
  // Only the fixed address and the caller's fixed path go into the URL; it is passed to the
  // opener as one argument, never through a shell.
  std::string url = fixed_settings().website_url + "/" + path;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), url.data(), nullptr};

  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    report_failure();
    return false;
  }

  // Desktop openers hand the address over and exit at once; give them a short moment so that
  // their failure can be reported to the caller. Some wait for the browser instead: those are
  // reaped in the background so that no zombie is left behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = wait_for(pid, &status, WNOHANG);
    if (r == pid) {
      if (exited_well(status)) return true;
      report_failure();
      return false;
    }
    if (r < 0) {  // already reaped elsewhere: nothing more can be known
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([pid] {
    int status = 0;
    if (wait_for(pid, &status, 0) == pid && !exited_well(status)) report_failure();
  }).detach();
  return true;
}

}  // namespace talvio
