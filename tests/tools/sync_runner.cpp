// Runs the file synchronisation alone over a connection answer saved in a file, as the
// downloading window would, so that tests can kill it, limit it or measure it from outside.
// usage: talvio-sync-runner ANSWER_FILE SERVICE_BASE_URL [SHARED_CACHE_DIR]
// Prints the diagnostic lines; exits 0 after Finish, non-zero after a fatal stop. With
// TALVIO_SYNC_RUNNER_NO_LOCKS set, the file system refuses open file description locks; with
// TALVIO_SYNC_RUNNER_PROGRESS=FILE, the percentage of every Download event goes to FILE, a line
// each. With TALVIO_SYNC_RUNNER_END_AFTER=N, the stream is cancelled and destroyed after its
// Nth event, as a closed window does it, and the destruction's time is written ("stream ended
// in N us"); the exit status is then 4.
// usage: talvio-sync-runner --say-then-terminate|--say-then-wait LINE...
// Writes the lines as the synchronisation does, then sends itself SIGTERM at once, or waits
// (as a step stuck on a stalled disk would) until a signal ends it.
// usage: talvio-sync-runner --launch-debug
// Launches the application of the software directory in the diagnostic mode, as the
// downloading window does when the updater was started with --debug.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "service/http_client.hpp"
#include "core/lines.hpp"
#include "support/refuse_calls.hpp"
#include "sync/file_sync.hpp"
#include "sync/start_software.hpp"

int main(int argc, char** argv) {
  using namespace talvio;
  try {
    keep_lines_at_termination();
    const bool terminate = argc >= 2 && std::strcmp(argv[1], "--say-then-terminate") == 0;
    if (terminate || (argc >= 2 && std::strcmp(argv[1], "--say-then-wait") == 0)) {
      for (int i = 2; i < argc; ++i) say({argv[i]});
      if (terminate) ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();
    }
    if (argc == 2 && std::strcmp(argv[1], "--launch-debug") == 0) {
      char name[] = "talvio-updater";
      char debug[] = "--debug";
      char* line[] = {name, debug};
      remember_command_line(2, line);
      Settings settings;
      settings.chosen_school = Json{{"id", 7}};
      start_software(settings, Json::object());
      return 0;
    }
    if (argc != 3 && argc != 4) {
      std::cerr << "usage: talvio-sync-runner ANSWER_FILE SERVICE_BASE_URL [SHARED_CACHE_DIR]\n";
      return 2;
    }
    if (std::getenv("TALVIO_SYNC_RUNNER_NO_LOCKS")) test::refuse_ofd_locks(ENOLCK);
    set_fixed_settings({argv[2], "https://www.talvio.example", "support@talvio.example",
                        argc == 4 ? argv[3] : ""});
    std::ifstream in(argv[1]);
    Json answer = Json::parse(in);
    Settings settings;
    settings.proxy = ProxyType::NoProxy;
    init_clients(settings);
    const char* progress_file = std::getenv("TALVIO_SYNC_RUNNER_PROGRESS");
    std::ofstream progress;
    if (progress_file) progress.open(progress_file);
    auto stream = synchronise_files(answer["files"]);
    const char* end_after = std::getenv("TALVIO_SYNC_RUNNER_END_AFTER");
    for (long n = 1; auto event = stream->next(); ++n) {
      if (std::holds_alternative<progress::Finish>(*event)) return 0;
      if (auto* d = std::get_if<progress::Download>(&*event); d && progress_file)
        progress << d->percentage << '\n' << std::flush;
      if (end_after && n == std::atol(end_after)) {
        const auto start = std::chrono::steady_clock::now();
        stream->cancel();
        stream.reset();
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        say({"stream ended in ", std::to_string(took.count()), " us"});
        return 4;
      }
    }
    return 3;
  } catch (const FatalError& e) {
    return report_fatal(e);
  } catch (const std::exception& e) {
    return report_fatal(FatalError("Failed to run application", e.what()));
  }
}
