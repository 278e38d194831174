// Measures a download cut short and run again: a payload of about 200 MB whose largest file
// (--large-mb MiB, listed last) is killed at 90 %, then a second run, through one link of
// --rate-mb MiB/s. Prints, against baselines measured in the same run:
//   the second run's wall time          vs  a full download into an empty directory (target <= 0.2)
//   the bytes the service sent over the killed and the second run  vs  the payload (target <= 1.05)
// Each measure is taken --runs times (default 3), alternating with its baseline; the medians
// are reported.
//
// usage: bench_resume [--large-mb 130] [--other-files 7] [--other-mb 10] [--rate-mb 32] [--runs 3]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/child_process.hpp"
#include "support/devserver.hpp"

namespace fs = std::filesystem;
using namespace talvio;
using namespace talvio::bench;
using Clock = std::chrono::steady_clock;

namespace {

// With the defaults the payload is 7 * 10 + 130 = 200 MiB, so at 32 MiB/s a full download takes at
// least 6.25 s.
struct Options {
  std::size_t large_mb = 130;
  int other_files = 7;
  std::size_t other_mb = 10;
  double rate_mb = 32;
  int runs = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  parse_options(argc, argv, {{"--large-mb", &o.large_mb}, {"--other-files", &o.other_files},
                             {"--other-mb", &o.other_mb}, {"--rate-mb", &o.rate_mb},
                             {"--runs", &o.runs}});
  return o;
}

// Waits for the child and folds both ways of ending into one number: an exit code stays 0 to 255,
// a signal becomes negative. A child ended by SIGKILL gives -9, which no exit code can equal.
int status_of(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A synchronisation to its end; its wall time.
double run_to_end(const std::string& home, const std::string& answer,
                  const test::DevServer& server) {
  // The clock starts before the process does, so its start-up counts in both runs that are
  // compared.
  const auto begin = Clock::now();
  if (status_of(start_sync_runner(home, answer, server)) != 0)
    throw std::runtime_error("a synchronisation failed");
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Payload p("/tmp/talvio-bench-resume", 11);
  for (int k = 0; k < o.other_files; ++k)
    p.publish("lib/part" + std::to_string(k) + ".bin", o.other_mb << 20);
  const std::uint64_t large = o.large_mb << 20;
  const std::string large_digest = p.publish("lib/modules", large);
  const std::string answer = p.write_answer();

  test::DevServer server(test::DevServer::Options{.payload_dir = p.dir.string()});
  auto sent = [&] {
    std::uint64_t bytes = 0;
    for (const auto& r : server.requests()) bytes += r.sent;
    return bytes;
  };
  const std::string home = (p.work / "home").string();
  const std::string kept = home + "/.local/share/Talvio/lib/.talvio-resume-" + large_digest;

  std::vector<double> full_s, second_s, served_ratio;
  for (int r = 0; r < o.runs; ++r) {
    fs::remove_all(home);
    std::system("sync");
    reset_to_link(server, o.rate_mb);
    full_s.push_back(run_to_end(home, answer, server));

    fs::remove_all(home);
    std::system("sync");
    reset_to_link(server, o.rate_mb);
    const pid_t killed = start_sync_runner(home, answer, server);
    const auto until = Clock::now() + std::chrono::minutes(10);
    std::error_code ec;
    for (;;) {
      const auto n = fs::file_size(kept, ec);
      if ((!ec && n >= large / 10 * 9) || Clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(killed, SIGKILL);
    if (status_of(killed) != -SIGKILL) throw std::runtime_error("the run to kill ended first");
    std::system("sync");
    second_s.push_back(run_to_end(home, answer, server));
    served_ratio.push_back(static_cast<double>(sent()) / static_cast<double>(p.total));
  }

  std::printf("== a run killed at 90 %% of its largest file, then run again: %d files, %.1f MB "
              "(the largest %.1f MB, last), a link of %.1f MiB/s (medians of %d runs)\n",
              o.other_files + 1, static_cast<double>(p.total) / 1e6,
              static_cast<double>(large) / 1e6, o.rate_mb, o.runs);
  std::printf("  second run      %.2f s   full download %.2f s   ratio %.3f  (target <= 0.2)\n",
              median(second_s), median(full_s), median(second_s) / median(full_s));
  std::printf("  bytes served    both runs %.1f MB   payload %.1f MB   ratio %.3f  "
              "(target <= 1.05)\n",
              median(served_ratio) * static_cast<double>(p.total) / 1e6,
              static_cast<double>(p.total) / 1e6, median(served_ratio));
  fs::remove_all(p.work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_of(argc, argv, run); }
