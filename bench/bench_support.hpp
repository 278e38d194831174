#pragma once
// What the benchmark programs share: running a child and measuring it, medians, and a main
// that ends a fatal stop as the program does.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

// Runs `run`, reporting a fatal stop as the program does.
int main_of(int argc, char** argv, int (*run)(int, char**));

}  // namespace talvio::bench
