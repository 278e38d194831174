/*
 * Prepares payloads and starts the child processes that the benchmarks time. A Payload writes
 * files to disk and keeps a matching list, which write_answer dumps as JSON for start_sync_runner
 * to hand to its child, so a file published after write_answer is missing from that answer.
 * start_sync_runner leaves waiting for the returned pid to its caller, whereas spawn blocks until
 * its child has ended.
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
#include "support/env.hpp"
#include "support/sync_support.hpp"

extern char** environ;

namespace talvio::bench {

pid_t start_sync_runner(const std::string& home, const std::string& answer,
                        const test::DevServer& server, const std::string& cache) {
  return test::spawn_child(
      {"/usr/bin/env", "-i", "HOME=" + home, "SSL_CERT_FILE=" + server.ca_file(),
       "PATH=/usr/bin:/bin", TALVIO_SYNC_RUNNER_PATH, answer, server.base_url(), cache},
      [](posix_spawn_file_actions_t* fa) {
        posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
      });
}

std::string random_content(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  // Only whole 8-byte words are drawn, so a tail of size % 8 bytes stays zero: 20 bytes are 16
  // random ones and 4 zeros.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(&bytes[i], &w, 8);
  }
  return bytes;
}

void parse_options(int argc, char** argv,
                   const std::vector<std::pair<std::string, OptionField>>& fields) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& e) { return e.first == a; });
    if (f == fields.end()) throw std::runtime_error("unknown option " + a);
    // The last branch dereferences without a check because size_t* is the only alternative left; a
    // new type in OptionField needs its own branch before it.
    if (auto p = std::get_if<int*>(&f->second)) **p = std::stoi(v);
    else if (auto p = std::get_if<double*>(&f->second)) **p = std::stod(v);
    else **std::get_if<std::size_t*>(&f->second) = static_cast<std::size_t>(std::stoul(v));
  }
}

// dir is built from the member work, not from the moved-from parameter; this relies on work being
// declared before dir.
Payload::Payload(std::filesystem::path work_dir, std::uint64_t seed)
    : work(std::move(work_dir)), dir(work / "payload"), rng_(seed) {
  std::filesystem::remove_all(work);
}

std::string Payload::publish(const std::string& path, std::size_t size) {
  // Each call advances rng_, so the same seed repeats the same bytes only if the sizes are
  // published in the same order.
  const std::string bytes = random_content(rng_, size);
  test::write_file((dir / path).string(), bytes);
  files_.push_back(test::sync::entry(path, bytes));
  sizes[path] = size;
  total += size;
  return files_.back()["sha1"].get<std::string>();
}

std::string Payload::write_answer() const {
  const std::string answer = (work / "answer.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(answer) << Json{{"files", files_}}.dump();
  return answer;
}

void reset_to_link(test::DevServer& server, double mib_per_s) {
  server.reset();
  server.set_rule("/files/linux/*", {.rate = static_cast<std::uint64_t>(mib_per_s * 1024 * 1024)});
}

Run spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  // mkstemp replaces the X's in place, so out_file then holds the real name for the reading and
  // unlinking below.
  std::string out_file = (fs::temp_directory_path() / "talvio-bench-out-XXXXXX").string();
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
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::cerr << "cannot start " << argv[0] << "\n";
    std::exit(1);
  }
  int status = 0;
  // wait4 fills in the usage of this child alone, so an earlier, larger child cannot raise the
  // peak.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.max_rss_kb = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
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
