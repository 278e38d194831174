// Measures the file synchronisation against the devserver on loopback and prints ratios
// against baselines measured in the same run:
//   full download into an empty directory  vs  curl fetching the same URLs on one connection
//   check of an up-to-date tree            vs  sha1sum -c over the same files
//   full sync with the downloading window   vs  the engine alone
//   a second user's full sync from the shared cache  vs  cp -r + sha1sum -c of the same tree
//   peak resident memory                   vs  64 MB, with a 1 GiB file too
// and the machine's raw SHA-1 speed (openssl speed), the physical limit of the check.
//
// Each measure is taken --runs times (default 5), alternating with its baseline, and the
// median is reported.
//
// usage: bench_sync [--large-mb N] [--small-files N] [--huge-mb N] [--runs N] [--keep DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "app/main_application.hpp"
#include "bench_support.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "storage/dirs.hpp"
#include "support/devserver.hpp"
#include "sync/file_sync.hpp"
#include "ui/qt/qt_runtime.hpp"
#include "windows/downloading_window.hpp"

namespace fs = std::filesystem;
using namespace talvio;
using namespace talvio::bench;
using Clock = std::chrono::steady_clock;

namespace {

void random_file(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 14);
  while (size > 0) {
    for (auto& w : block) w = rng();
    std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

Json file_list(const test::DevServer& server, const fs::path& work) {
  // The sign-in saves the settings: a home of its own, secrets kept in memory.
  fs::path home = work / "signin-home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  create_directories();
  set_credential_store(make_memory_store());
  test::UseDevServer use(server);
  Settings s;
  s.proxy = ProxyType::NoProxy;
  init_clients(s);
  Message m = login_task("ana", "talvio-ana");
  auto* v = std::get_if<msg::Validating>(&m);
  if (!v || take_over_sign_in_answer(v->answer, s) != TakeOver::TakenOver) {
    std::cerr << "sign-in failed\n";
    std::exit(1);
  }
  s.chosen_school = s.schools.at(0);
  auto outcome = connect_school(s.chosen_school, s);
  auto* answer = std::get_if<Json>(&outcome);
  if (!answer) {
    std::cerr << "connect failed\n";
    std::exit(1);
  }
  return *answer;
}

// Child modes: run the engine alone, or the downloading window on the offscreen platform,
// over the answer in a file; print the seconds until Finish.
int engine_child(const std::string& answer_file, int result_fd) {
  Json answer = Json::parse(std::ifstream(answer_file));
  Settings s;
  s.proxy = ProxyType::NoProxy;
  init_clients(s);
  auto start = Clock::now();
  auto stream = synchronise_files(answer["files"]);
  while (auto event = stream->next())
    if (std::holds_alternative<progress::Finish>(*event)) break;
  ::dprintf(result_fd, "%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// Delegates to MainApplication and notes when Finish reaches the window.
class TimingApp : public ui::Application {
 public:
  explicit TimingApp(MainApplication& app) : app_(app) {}
  std::string title(WindowId id) override { return app_.title(id); }
  ui::Element view(WindowId id) override { return app_.view(id); }
  std::optional<Subscription> subscription() override { return app_.subscription(); }
  Command update(Message m) override {
    if (auto* p = std::get_if<msg::DownloadProgressed>(&m)) {
      if (std::holds_alternative<progress::Started>(p->progress) && !started_)
        started_ = Clock::now();
      if (std::holds_alternative<progress::Finish>(p->progress) && !finished_)
        finished_ = Clock::now();
    }
    return app_.update(std::move(m));
  }
  std::optional<Clock::time_point> started_, finished_;

 private:
  MainApplication& app_;
};

int window_child(const std::string& answer_file, int result_fd) {
  Json answer = Json::parse(std::ifstream(answer_file));
  Settings s;
  s.proxy = ProxyType::NoProxy;
  s.user_id = 42;
  s.chosen_school = Json{{"id", 7}};
  init_clients(s);
  MainApplication app(s, std::make_unique<DownloadingWindow>(answer));
  TimingApp timing(app);
  ui::qt::QtRuntime runtime;
  WindowSettings ws;
  ws.size = {700, 308};
  runtime.start(timing, 0, ws);
  runtime.run_until([&] { return timing.finished_.has_value(); }, std::chrono::minutes(10));
  if (!timing.started_ || !timing.finished_) return 1;
  // From the first event the window receives to the last: the toolkit's own start-up (platform,
  // fonts) is not part of the synchronisation.
  double seconds = std::chrono::duration<double>(*timing.finished_ - *timing.started_).count();
  runtime.shutdown();
  ::dprintf(result_fd, "%.6f\n", seconds);
  return 0;
}

struct Case {
  std::string name;
  fs::path payload;
};

double parse_seconds(const Run& r) { return std::stod(r.output); }

// "0.412 (0.398-0.530)": the median and the spread of the runs.
std::string spread(const std::vector<double>& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s (%.3f-%.3f)", median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  return buf;
}

void run_case(const std::string& self, const Case& c, bool with_window, int runs,
              const fs::path& work) {
  test::DevServer server({.payload_dir = c.payload.string()});
  Json answer = file_list(server, work);
  const Json& files = answer["files"];
  std::uint64_t total = 0, largest = 0;
  for (const auto& f : files) {
    total += f["size"].get<std::uint64_t>();
    largest = std::max(largest, f["size"].get<std::uint64_t>());
  }
  fs::path answer_file = work / (c.name + ".json");
  std::ofstream(answer_file) << answer.dump();

  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  ::setenv("TALVIO_BENCH_BASE_URL", server.base_url().c_str(), 1);
  auto fresh_home = [&](const std::string& tag) {
    fs::path h = work / (c.name + "-" + tag);
    fs::remove_all(h);
    fs::create_directories(h);
    ::setenv("HOME", h.c_str(), 1);
    return h;
  };

  // Baseline: curl, one invocation, the same URLs one after the other on one connection.
  fs::path curl_dir = work / (c.name + "-curl");
  fs::path cfg = work / (c.name + "-curl.cfg");
  std::ofstream cf(cfg);
  for (const auto& f : files) {
    std::string path = f["path"].get<std::string>();
    cf << "url = \"" << server.base_url() << "files/linux/" << path << "\"\n"
       << "output = \"" << (curl_dir / path).string() << "\"\n";
  }
  cf.close();
  fs::path sums = work / (c.name + ".sha1");
  std::ofstream sf(sums);
  for (const auto& f : files)
    sf << f["sha1"].get<std::string>() << "  " << f["path"].get<std::string>() << "\n";
  sf.close();

  // The engine makes what it stores durable; curl does not. This baseline shows what that is
  // worth: curl followed by a sync of the file system.
  const std::string curl_then_sync = "curl -sS --fail --create-dirs --cacert '" + server.ca_file() +
                                     "' -A Talvio/2.2.0 -K '" + cfg.string() + "' && sync -f '" +
                                     work.string() + "'";
  std::vector<double> curl_s, curl_sync_s, engine_s, check_s, sha1sum_s, window_s, second_s, copy_s;
  std::size_t second_requests = 0;
  long peak_kb = 0;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(curl_dir);
    curl_s.push_back(spawn({"curl", "-sS", "--fail", "--create-dirs", "--cacert", server.ca_file(),
                            "-A", "Talvio/2.2.0", "-K", cfg.string()})
                         .seconds);
    fs::remove_all(curl_dir);
    curl_sync_s.push_back(spawn({"sh", "-c", curl_then_sync}).seconds);

    fs::path home = fresh_home("engine");
    Run engine = spawn({self, "--engine", answer_file.string()});
    engine_s.push_back(parse_seconds(engine));
    peak_kb = std::max(peak_kb, engine.max_rss_kb);

    // The up-to-date check (and clean walk) over the tree just synchronised.
    check_s.push_back(parse_seconds(spawn({self, "--engine", answer_file.string()})));
    sha1sum_s.push_back(spawn({"sha1sum", "-c", "--quiet", sums.string()},
                              (home / ".local/share/Talvio").string())
                            .seconds);

    if (with_window) {
      // A second user of the same computer: the first one's run fills the shared cache, the
      // second's takes every file from it. Baseline: copying the first user's tree and
      // checking it.
      fs::path cache = work / (c.name + "-cache");
      fs::remove_all(cache);
      fs::create_directories(cache);
      ::setenv("TALVIO_BENCH_CACHE_DIR", cache.c_str(), 1);
      fs::path first = fresh_home("first-user");
      spawn({self, "--engine", answer_file.string()});
      server.reset();
      fresh_home("second-user");
      second_s.push_back(parse_seconds(spawn({self, "--engine", answer_file.string()})));
      for (const auto& rq : server.requests())
        if (rq.path.rfind("/files/", 0) == 0) ++second_requests;
      ::unsetenv("TALVIO_BENCH_CACHE_DIR");
      fs::path copy = work / (c.name + "-copy");
      fs::remove_all(copy);
      copy_s.push_back(spawn({"sh", "-c", "cp -r '" + (first / ".local/share/Talvio").string() +
                                              "' '" + copy.string() + "' && cd '" + copy.string() +
                                              "' && sha1sum -c --quiet '" + sums.string() + "'"})
                           .seconds);
      fs::remove_all(copy);

      fresh_home("window");
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      window_s.push_back(parse_seconds(spawn({self, "--window", answer_file.string()})));
    }
  }

  const double curl_m = median(curl_s), engine_m = median(engine_s), check_m = median(check_s),
               sha1sum_m = median(sha1sum_s);
  std::printf("\n== %s: %zu files, %.1f MB, largest %.1f MB (medians of %d runs)\n",
              c.name.c_str(), files.size(), total / 1e6, largest / 1e6, runs);
  std::printf("  full download   engine %s   curl %s   ratio %.2f  (target <= 1.20)\n",
              spread(engine_s).c_str(), spread(curl_s).c_str(), engine_m / curl_m);
  std::printf("  durable         curl + sync %s   ratio %.2f  (for comparison)\n",
              spread(curl_sync_s).c_str(), engine_m / median(curl_sync_s));
  std::printf("  up-to-date      engine %s   sha1sum -c %s   ratio %.2f  (target <= 0.60)\n",
              spread(check_s).c_str(), spread(sha1sum_s).c_str(), check_m / sha1sum_m);
  std::printf("  check speed     %.0f MB/s\n", total / 1e6 / check_m);
  std::printf("  peak memory     %.1f MB   (target < 64 MB: %s)\n", peak_kb / 1024.0,
              peak_kb / 1024.0 < 64 ? "met" : "MISSED");
  if (with_window) {
    std::printf("  second user     from the cache %s   cp -r + sha1sum -c %s   ratio %.2f  "
                "(target <= 1.30)\n",
                spread(second_s).c_str(), spread(copy_s).c_str(), median(second_s) / median(copy_s));
    std::printf("  second user     %zu file requests in %d runs   (target 0: %s)\n",
                second_requests, runs, second_requests == 0 ? "met" : "MISSED");
    const double window_m = median(window_s);
    std::printf("  with window     %s   engine alone %s   ratio %.2f  (target <= 1.10)\n",
                spread(window_s).c_str(), spread(engine_s).c_str(), window_m / engine_m);
  }
}

// Peak memory of one full download of a payload holding one huge file: it must not grow with
// the file.
void memory_case(const std::string& self, const fs::path& payload, const fs::path& work) {
  test::DevServer server({.payload_dir = payload.string()});
  Json answer = file_list(server, work);
  fs::path answer_file = work / "huge.json";
  std::ofstream(answer_file) << answer.dump();
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  ::setenv("TALVIO_BENCH_BASE_URL", server.base_url().c_str(), 1);
  fs::path home = work / "huge-engine";
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  Run engine = spawn({self, "--engine", answer_file.string()});
  std::uint64_t largest = 0;
  for (const auto& f : answer["files"]) largest = std::max(largest, f["size"].get<std::uint64_t>());
  std::printf("\n== huge: one file of %.1f MB\n", largest / 1e6);
  std::printf("  full download   %.3f s\n", parse_seconds(engine));
  std::printf("  peak memory     %.1f MB   (target < 64 MB: %s)\n", engine.max_rss_kb / 1024.0,
              engine.max_rss_kb / 1024.0 < 64 ? "met" : "MISSED");
  fs::remove_all(home);
}

}  // namespace

int run(int argc, char** argv) {
  // Child modes: --engine or --window ANSWER_FILE, the seconds written on standard output.
  if (argc >= 3 && std::getenv("TALVIO_BENCH_BASE_URL")) {
    const std::string mode = argv[1];
    if (mode == "--engine" || mode == "--window") {
      const char* cache = std::getenv("TALVIO_BENCH_CACHE_DIR");
      set_fixed_settings({std::getenv("TALVIO_BENCH_BASE_URL"), "https://www.talvio.example",
                          "support@talvio.example", cache ? cache : ""});
      // Diagnostic lines go nowhere: the engine's own cost is measured, not the terminal's.
      int result_fd = ::dup(1);
      std::fflush(stdout);
      std::freopen("/dev/null", "w", stdout);
      return mode == "--engine" ? engine_child(argv[2], result_fd)
                                : window_child(argv[2], result_fd);
    }
  }

  int large_mb = 40, small_files = 5000, huge_mb = 1024, runs = 5;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--large-mb") large_mb = std::atoi(argv[i + 1]);
    if (a == "--small-files") small_files = std::atoi(argv[i + 1]);
    if (a == "--huge-mb") huge_mb = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--keep") keep = argv[i + 1];
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::path work = keep.empty() ? fs::temp_directory_path() / "talvio-bench" : fs::path(keep);
  fs::create_directories(work);
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                        "https_proxy", "NO_PROXY", "no_proxy", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    ::unsetenv(v);

  // The main payload: the jlink sample application plus a few large synthetic files.
  fs::path main_payload = work / "payload-main";
  if (!fs::exists(main_payload / "bin/java")) {
    fs::remove_all(main_payload);
    spawn({std::string(TALVIO_SOURCE_DIR) + "/scripts/make-payload.sh", main_payload.string()});
  }
  std::mt19937_64 rng(42);
  for (int i = 0; i < 3; ++i) {
    fs::path p = main_payload / "data" / ("large-" + std::to_string(i) + ".bin");
    if (!fs::exists(p) || fs::file_size(p) != std::uintmax_t(large_mb) << 20)
      random_file(p, std::size_t(large_mb) << 20, rng);
  }
  fs::path small_payload = work / "payload-small";
  if (!fs::exists(small_payload / "ready")) {
    fs::remove_all(small_payload);
    for (int i = 0; i < small_files; ++i)
      random_file(small_payload / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)),
                  1024 + (i * 7919) % 8192, rng);
    std::ofstream(small_payload / "ready") << "";
  }

  Run speed = spawn({"openssl", "speed", "-evp", "sha1", "-seconds", "2", "-bytes", "1048576"});
  std::string last;
  std::istringstream lines(speed.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("sha1", 0) == 0) last = line;
  double raw_mbs = 0;
  if (auto k = last.rfind(' '); k != std::string::npos)
    raw_mbs = std::stod(last.substr(k + 1)) / 1000.0;  // openssl prints thousands of bytes/s
  std::printf("raw SHA-1 speed (openssl speed -evp sha1, 1 MiB blocks): %.0f MB/s\n", raw_mbs);

  run_case(self, {"main", main_payload}, true, runs, work);
  run_case(self, {"small", small_payload}, false, runs, work);
  if (huge_mb > 0) {
    fs::path huge_payload = work / "payload-huge";
    fs::path huge = huge_payload / "huge.bin";
    if (!fs::exists(huge) || fs::file_size(huge) != std::uintmax_t(huge_mb) << 20)
      random_file(huge, std::size_t(huge_mb) << 20, rng);
    memory_case(self, huge_payload, work);
  }
  if (keep.empty()) fs::remove_all(work / "main-engine"), fs::remove_all(work / "small-engine");
  return 0;
}

int main(int argc, char** argv) { return main_of(argc, argv, run); }
