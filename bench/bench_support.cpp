/*
 * Starts the benchmarks' child processes and makes their test data. There are two ways to run a
 * child: start_sync_runner returns at once with a pid the caller must wait for, which lets several
 * run together or one be killed, while spawn waits itself and returns time, peak memory and
 * output. main_of wraps a benchmark's run function and turns a FatalError into an exit status.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <cstring>

#include "core/fatal_error.hpp"
#include "support/child_process.hpp"

extern char** environ;

namespace talvio::bench {

pid_t start_sync_runner(const std::string& home, const std::string& answer,
                        const test::DevServer& server, const std::string& cache) {
  // env -i drops the caller's variables, so proxy or XDG settings cannot reach the runner.
  return test::spawn_child(
      {"/usr/bin/env", "-i", "HOME=" + home, "SSL_CERT_FILE=" + server.ca_file(),
       "PATH=/usr/bin:/bin", TALVIO_SYNC_RUNNER_PATH, answer, server.base_url(), cache},
      [](posix_spawn_file_actions_t* fa) {
        posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
      });
}

std::string random_content(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  // Fills whole 8-byte words only; a size of 20 would get 16 random bytes and 4 zero ones.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(&bytes[i], &w, 8);
  }
  return bytes;
}

Run spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  std::string out_file = (fs::temp_directory_path() / "talvio-bench-out-XXXXXX").string();
  // mkstemp writes the real name into out_file, which is needed below to read and remove it. A
  // file, unlike a pipe, cannot fill up and block the child while the parent waits.
  int out = ::mkstemp(out_file.data());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::sync();
  auto start = Clock::now();
  pid_t pid;
  // Passing environ hands on what the caller has set with setenv, such as HOME.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::cerr << "cannot start " << argv[0] << "\n";
    std::exit(1);
  }
  int status = 0;
  // wait4 reports this child's own usage; RUSAGE_CHILDREN would keep the highest peak of all
  // children waited for so far.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.max_rss_kb = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
  // Opened anew by name to read from the start, since the child's writes moved the offset it
  // shares with out.
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  ::unlink(out_file.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << argv[0] << " failed:\n" << r.output << "\n";
    std::exit(1);
  }
  return r;
}

int main_of(int argc, char** argv, int (*run)(int, char**)) {
  try {
    return run(argc, argv);
  } catch (const FatalError& e) {
    return report_fatal(e);
  }
}

}  // namespace talvio::bench
