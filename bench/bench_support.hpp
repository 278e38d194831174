#pragma once
// What the benchmark programs share: running a child and measuring it, medians, and a main
// that ends a fatal stop as the program does.
#include <algorithm>
#include <string>
#include <vector>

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

// Runs `run`, reporting a fatal stop as the program does.
int main_of(int argc, char** argv, int (*run)(int, char**));

}  // namespace talvio::bench
