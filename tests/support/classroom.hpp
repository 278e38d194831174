#pragma once
// Pupils of a classroom: real users (uids, no accounts needed) each running the file
// synchronisation (talvio-sync-runner) in a home of their own against the development
// service, one after the other or started together. Needs root, as CI runs.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/env.hpp"

namespace talvio::test {

struct PupilRun {
  int status = -1;  // the exit status, or -1 when ended by a signal
  std::string output;
};

class Classroom {
 public:
  // Everything the pupils read lives under `base`, which becomes reachable by all.
  explicit Classroom(const std::string& base);

  // The service and the connection answer whose file list the pupils synchronise.
  void set_service(const std::string& base_url, const std::string& ca_file);
  void set_files(const Json& files);

  // A fresh home owned by `uid`, under `where` (the base by default).
  std::string home_of(uid_t uid, const std::string& where = "");
  static std::string software_dir(const std::string& home) {
    return home + "/.local/share/Talvio/";
  }

  // Starts the synchronisation as `uid`, with a mask that would hide its files from other
  // users, and `cache` as the shared cache ("" for none). `around`: words put before the
  // runner (a tool it runs under); `env`: more variables for it.
  pid_t start(uid_t uid, const std::string& home, const std::string& cache,
              const std::vector<std::string>& around = {},
              const std::vector<std::string>& env = {});
  // Waits for a pupil started with start().
  PupilRun wait(pid_t pid);
  PupilRun run(uid_t uid, const std::string& home, const std::string& cache) {
    return wait(start(uid, home, cache));
  }

 private:
  std::vector<std::string> sanitizer_options();

  std::string base_, runner_, ca_, answer_, url_;
  std::vector<std::pair<pid_t, std::string>> outputs_;
};

// The lines of a run with its home written HOME, split into what comes before the clean phase
// (in order) and the clean phase's lines (as a sorted list, their counters without the
// position: a directory listing has no fixed order).
std::pair<std::vector<std::string>, std::vector<std::string>> run_lines(
    const std::string& output, const std::string& home);

}  // namespace talvio::test
