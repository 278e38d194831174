#pragma once
// What the benchmark programs share: running a child and measuring it, medians, and a main
// that ends a fatal stop as the program does.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "support/devserver.hpp"

namespace talvio::bench {

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  std::string output;
};

// Runs a program (found on PATH), returns its wall time, peak resident memory and standard
// output. The writeback of what an earlier run wrote is done first, so that it does not land in
// this one's time. A program that fails ends the benchmark.
Run spawn(const std::vector<std::string>& argv, const std::string& cwd = {});

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts talvio-sync-runner over `answer` against `server` in a clean environment, HOME being
// `home`, with `cache` as the shared cache ("" for none); its lines go to /dev/null.
pid_t start_sync_runner(const std::string& home, const std::string& answer,
                        const test::DevServer& server, const std::string& cache = "");

// `size` bytes that do not compress, drawn from `rng`.
std::string random_content(std::mt19937_64& rng, std::size_t size);

// Reads `--name value` pairs into the fields the table names; an unknown name throws.
using OptionField = std::variant<int*, double*, std::size_t*>;
void parse_options(int argc, char** argv,
                   const std::vector<std::pair<std::string, OptionField>>& fields);

// Random files under `work`/payload, each listed as the service lists it; `work` is emptied
// first. The same seed gives the same bytes.
class Payload {
 public:
  Payload(std::filesystem::path work, std::uint64_t seed);
  // `size` bytes that do not compress, written as `path` and listed; their SHA-1.
  std::string publish(const std::string& path, std::size_t size);
  // The list as a connection answer, in `work`/answer.json; its path.
  std::string write_answer() const;

  const std::filesystem::path work;
  const std::filesystem::path dir;             // the files, as the devserver serves them
  std::map<std::string, std::uint64_t> sizes;  // of each file listed
  std::uint64_t total = 0;                     // bytes listed

 private:
  std::mt19937_64 rng_;
  Json files_ = Json::array();
};

// Clears the server's rules and record; then its files go through one link of `mib_per_s`
// MiB/s that all their downloads share.
void reset_to_link(test::DevServer& server, double mib_per_s);

// Runs `run`, reporting a fatal stop as the program does.
int main_of(int argc, char** argv, int (*run)(int, char**));

}  // namespace talvio::bench
