#include "windows/url_opener.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fixed_settings.hpp"
#include "core/lines.hpp"

extern char** environ;

namespace talvio {
namespace {

void report_failure() { say_error("Failed to open the URL."); }

// Waits for the opener to end; a signal that interrupts the wait does not end it.
pid_t wait_for(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool exited_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

void open_website_page(const std::string& path) {
  // Only the fixed address and the caller's fixed path go into the URL; it is passed to the
  // opener as one argument, never through a shell.
  std::string url = fixed_settings().website_url + "/" + path;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), url.data(), nullptr};

  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    report_failure();
    return;
  }
  // Some openers hand the address over and exit at once, others wait for the browser: the
  // windows must not wait for either. The opener is reaped, and its failure reported, aside.
  std::thread([pid] {
    int status = 0;
    if (wait_for(pid, &status) == pid && !exited_well(status)) report_failure();
  }).detach();
}

}  // namespace talvio
