// Peak memory of a large connection answer on its way from the "connect" request to the end of
// the check: the answer handed over as the school window hands it (send_messages), the tasks
// run and their messages delivered as the runtime delivers them, the downloading window
// opened, its subscription started, and the synchronisation run until the check has reached
// the last entry. None of the listed files exists, so the check costs little and every entry
// is kept as one to download: what is measured is the list's memory, not the disk's. No
// service answers: the request for the first file, right after the check, ends the run.
//
// Baseline of the same run: a process that reads the same answer text and holds the parsed
// answer, nothing more. The difference is what the way to the check adds.
//
// usage: bench_file_list [--entries N] [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/main_application.hpp"
#include "bench_support.hpp"
#include "core/command.hpp"
#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "core/json.hpp"
#include "service/http_client.hpp"
#include "storage/dirs.hpp"
#include "windows/message_window.hpp"

namespace fs = std::filesystem;
using namespace talvio;
using namespace talvio::bench;
using Clock = std::chrono::steady_clock;

namespace {

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The answer as the service sends it, read as connect_school reads it: the text is gone once
// the answer is parsed.
Json connection_answer(std::size_t entries) {
  std::string text = R"({"userId":7,"userToken":"t0k3n","schoolName":"Jean Moulin",)"
                     R"("firstName":"Ana","lastName":"Martin","files":[)";
  text.reserve(entries * 110);
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i) text += ',';
    std::string sha1(40, '0');
    std::size_t v = i * 2654435761u + 12345;
    for (auto& c : sha1) c = hex[(v = v * 6364136223846793005u + 1442695040888963407u) >> 60];
    text += R"({"path":"lib/module-)" + std::to_string(i % 1000) + "/class-" + std::to_string(i) +
            R"(.bin","size":)" + std::to_string(1024 + i % 8192) + R"(,"sha1":")" + sha1 + "\"}";
  }
  text += "]}";
  return parse_json_text(text);
}

// Child: holds the parsed answer. Writes the memory the answer takes.
int hold_child(std::size_t entries, int result_fd) {
  const long before = resident_kb();
  Json answer = connection_answer(entries);
  ::dprintf(result_fd, "%ld %zu\n", resident_kb() - before, answer["files"].size());
  return 0;
}

// Child: the answer's way to the end of the check. Writes the seconds it took and the number of
// entries the check reached.
int path_child(std::size_t entries, int result_fd) {
  Json answer = connection_answer(entries);
  const auto start = Clock::now();
  MainApplication app(Settings{}, std::make_unique<MessageWindow>("bench"));
  // What the school window returns once connected.
  Command handed = send_messages(msg::CloseWindow{0}, msg::SpawnDownload{std::move(answer)});
  // The runtime: each task on a worker, its message into the inbox, the task then destroyed;
  // the batch of messages given to update, then the subscription started, then the batch let
  // go.
  std::vector<Message> inbox;
  for (auto& a : handed.actions) {
    if (auto* run = std::get_if<action::RunTask>(&a)) {
      Task task = std::move(run->task);
      if (auto m = task(); !std::holds_alternative<msg::CloseWindow>(m)) inbox.push_back(std::move(m));
    }
  }
  for (auto& m : inbox) (void)app.update(std::move(m));
  auto subscription = app.subscription();
  if (!subscription) return 1;
  std::unique_ptr<MessageStream> stream = subscription->make();
  inbox.clear();
  std::uint64_t reached = 0, total = 0;
  try {
    while (auto m = stream->next()) {
      const auto* p = std::get_if<msg::DownloadProgressed>(&*m);
      if (!p) continue;
      if (const auto* c = std::get_if<progress::Check>(&p->progress)) {
        reached = c->current;
        total = c->total;
      } else if (!std::holds_alternative<progress::Started>(p->progress)) {
        return 1;  // a Download event would need a service
      }
    }
  } catch (const FatalError&) {
    // The request for the first file: the last entry has been checked.
    if (total > 0 && reached + 1 == total) reached = total;
  }
  ::dprintf(result_fd, "%.3f %llu\n", std::chrono::duration<double>(Clock::now() - start).count(),
            static_cast<unsigned long long>(reached));
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  std::size_t entries = 1000000;
  int runs = 3;
  std::string mode;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--entries") entries = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--child") mode = argv[i + 1];
  }
  if (!mode.empty()) {
    // Diagnostic lines go nowhere; the result goes to the parent.
    const int result_fd = ::dup(1);
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    set_fixed_settings({"https://127.0.0.1:9/", "https://www.talvio.example", "support@talvio.example"});
    Settings s;
    s.proxy = ProxyType::NoProxy;
    init_clients(s);
    return mode == "hold" ? hold_child(entries, result_fd) : path_child(entries, result_fd);
  }

  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path home = fs::temp_directory_path() / "talvio-bench-list";
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) ::unsetenv(v);
  create_directories();

  std::vector<long> hold_kb, path_kb, list_kb;
  std::string seconds, reached;
  for (int r = 0; r < runs; ++r) {
    const std::string n = std::to_string(entries);
    Run hold = spawn({self, "--entries", n, "--child", "hold"});
    Run path = spawn({self, "--entries", n, "--child", "path"});
    hold_kb.push_back(hold.max_rss_kb);
    path_kb.push_back(path.max_rss_kb);
    std::istringstream(hold.output) >> list_kb.emplace_back();
    std::istringstream(path.output) >> seconds >> reached;
    if (reached != n) {
      std::cerr << "the check reached " << reached << " of " << n << " entries\n";
      return 1;
    }
  }
  fs::remove_all(home);
  const double list_mb = median(list_kb) / 1024.0, hold_mb = median(hold_kb) / 1024.0,
               path_mb = median(path_kb) / 1024.0;
  std::printf("file list of %zu entries (medians of %d runs)\n", entries, runs);
  std::printf("  the parsed answer alone       %8.1f MB resident\n", list_mb);
  std::printf("  peak, reading the answer      %8.1f MB\n", hold_mb);
  std::printf("  peak, answer to end of check  %8.1f MB   (last run %s s)\n", path_mb,
              seconds.c_str());
  std::printf("  added on the way              %8.1f MB = %.2f times the parsed answer\n",
              path_mb - hold_mb, (path_mb - hold_mb) / list_mb);
  return 0;
}

int main(int argc, char** argv) { return main_of(argc, argv, run); }
