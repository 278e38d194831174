// Measures a class that starts together: --pupils synchronisations (talvio-sync-runner, each
// in a home of its own) started at the same moment with an empty shared cache, through one
// link of --rate-mb MiB/s that every download of the development service shares, as a
// school's pupils share its connection. Prints, against baselines measured in the same run:
//   the bytes the service sent for the class  vs  the payload        (target <= 1.02)
//   the class's wall time                     vs  one pupil alone    (target <= 1.5)
//   the same bytes with no rate limit (a school LAN, where the disk is slower than the link)
//                                             vs  the payload        (target <= 1.02)
// "One pupil alone" is a run without a cache on the same link; the class without a cache is
// shown too, for what the sharing saves. Each measure is taken --runs times (default 3),
// alternating with its baseline; the medians are reported.
//
// usage: bench_class [--pupils 6] [--rate-mb 16] [--large-mb 24] [--small-files 200] [--runs 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/child_process.hpp"
#include "support/devserver.hpp"

namespace fs = std::filesystem;
using namespace talvio;
using namespace talvio::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int pupils = 6;
  double rate_mb = 16;
  std::size_t large_mb = 24;
  int small_files = 200;
  int runs = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  parse_options(argc, argv, {{"--pupils", &o.pupils}, {"--rate-mb", &o.rate_mb},
                             {"--large-mb", &o.large_mb}, {"--small-files", &o.small_files},
                             {"--runs", &o.runs}});
  return o;
}

// The pupils started together, each in a fresh home; waits for all. Their wall time.
double run_class(const std::vector<std::string>& pupil_homes, const std::string& answer,
                 const test::DevServer& server, const std::string& cache) {
  for (const auto& home : pupil_homes) {
    fs::remove_all(home);
    fs::create_directories(home);
  }
  std::system("sync");
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& home : pupil_homes) pids.push_back(start_sync_runner(home, answer, server, cache));
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("a pupil's synchronisation failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Payload p("/tmp/talvio-bench-class", 7);
  p.publish("lib/modules", o.large_mb << 20);
  for (int k = 0; k < o.small_files; ++k)
    p.publish("lib/app/part" + std::to_string(k) + ".bin",
              16384 + static_cast<std::size_t>(k) * 512);
  const std::string answer = p.write_answer();

  test::DevServer server(test::DevServer::Options{.payload_dir = p.dir.string()});
  auto served = [&] {
    std::uint64_t bytes = 0;
    const std::string prefix = "/files/linux/";
    for (const auto& r : server.requests())
      if (r.path.rfind(prefix, 0) == 0) bytes += p.sizes.at(r.path.substr(prefix.size()));
    return bytes;
  };

  std::vector<std::string> homes;
  for (int k = 0; k < o.pupils; ++k)
    homes.push_back((p.work / ("pupil" + std::to_string(k))).string());
  const std::string cache = (p.work / "cache").string();
  std::vector<double> alone_s, class_s, uncached_s, served_ratio, lan_s, lan_ratio;
  for (int r = 0; r < o.runs; ++r) {
    reset_to_link(server, o.rate_mb);
    alone_s.push_back(run_class({homes[0]}, answer, server, ""));

    fs::remove_all(cache);
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms(01777));
    reset_to_link(server, o.rate_mb);
    class_s.push_back(run_class(homes, answer, server, cache));
    served_ratio.push_back(static_cast<double>(served()) / static_cast<double>(p.total));

    reset_to_link(server, o.rate_mb);
    uncached_s.push_back(run_class(homes, answer, server, ""));

    fs::remove_all(cache);
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms(01777));
    server.reset();
    lan_s.push_back(run_class(homes, answer, server, cache));
    lan_ratio.push_back(static_cast<double>(served()) / static_cast<double>(p.total));
  }

  std::printf("== a class of %d started together: %zu files, %.1f MB, a link of %.1f MiB/s "
              "(medians of %d runs)\n",
              o.pupils, p.sizes.size(), static_cast<double>(p.total) / 1e6, o.rate_mb, o.runs);
  std::printf("  bytes served    class %.1f MB   payload %.1f MB   ratio %.3f  (target <= 1.02)\n",
              median(served_ratio) * static_cast<double>(p.total) / 1e6,
              static_cast<double>(p.total) / 1e6, median(served_ratio));
  std::printf("  wall time       class %.2f s   one pupil alone %.2f s   ratio %.2f  "
              "(target <= 1.5)\n",
              median(class_s), median(alone_s), median(class_s) / median(alone_s));
  std::printf("  without a cache the class takes %.2f s, ratio %.2f to one pupil alone\n",
              median(uncached_s), median(uncached_s) / median(alone_s));
  std::printf("  no rate limit   class %.1f MB served in %.2f s   ratio %.3f  (target <= 1.02)\n",
              median(lan_ratio) * static_cast<double>(p.total) / 1e6, median(lan_s),
              median(lan_ratio));
  fs::remove_all(p.work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_of(argc, argv, run); }
