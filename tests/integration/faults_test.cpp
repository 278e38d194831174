// Faults and load that only show from outside the synchronisation: a full disk, the process
// killed in the middle of a download, tens of thousands of files and a file of a gigabyte.
// Each checks what is on disk afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <regex>
#include <algorithm>
#include <thread>
#include <vector>

#include "core/fatal_error.hpp"
#include "service/http_client.hpp"
#include "storage/dirs.hpp"
#include "support/child_process.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"


namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::DevServer;
using namespace test::sync;
using test::Rule;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Under a sanitizer the process's memory is the sanitizer's (shadow memory, quarantine).
constexpr bool kMeasuresMemory = !kSanitized;

struct Exit {
  int status = -1;       // exit status, or -signal
  long max_rss_kb = 0;
  std::string output;    // standard output and error
};

// How a runner is started: under a shell that ignores `ignored` first (as nohup or a
// background job do), and with its standard output a pipe nobody reads.
struct Launch {
  const char* ignored = nullptr;  // "HUP", "INT"
  bool blocked_output = false;
};

// The synchronisation alone, in a process of its own, over `files`.
class Runner {
 public:
  // `wrapper`: a program the runner is started under (strace, say), with its arguments.
  Runner(const DevServer& server, const Json& files, const std::string& home,
         std::vector<std::string> wrapper = {})
      : work_(std::make_unique<test::TempDir>()), wrapper_(std::move(wrapper)) {
    answer_ = work_->path() + "/answer.json";
    std::ofstream(answer_) << Json{{"files", files}}.dump();
    env_.set("HOME", home);
    env_.set("SSL_CERT_FILE", server.ca_file());
    start({answer_, server.base_url()});
  }
  explicit Runner(const std::vector<std::string>& args, Launch how = {})
      : work_(std::make_unique<test::TempDir>()), how_(how) {
    start(args);
  }
  ~Runner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (unread_ >= 0) ::close(unread_);
  }

  std::string log() const { return read_file(log_); }
  void kill(int signal_number = SIGKILL) { ::kill(pid_, signal_number); }
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  Exit wait() {
    Exit e;
    int status = 0;
    struct rusage ru {};
    ::wait4(pid_, &status, 0, &ru);
    pid_ = -1;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    e.max_rss_kb = ru.ru_maxrss;
    e.output = log();
    return e;
  }

 private:
  void start(const std::vector<std::string>& args) {
    log_ = work_->path() + "/log";
    std::vector<std::string> words;
    if (how_.ignored)
      words = {"/bin/sh", "-c", std::string("trap '' ") + how_.ignored + "; exec \"$0\" \"$@\""};
    words.insert(words.end(), wrapper_.begin(), wrapper_.end());
    words.push_back(TALVIO_SYNC_RUNNER_PATH);
    words.insert(words.end(), args.begin(), args.end());
    int pipe_fds[2] = {-1, -1};
    if (how_.blocked_output) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      unread_ = pipe_fds[0];  // kept open, never read: writes block once the pipe is full
    }
    pid_ = test::spawn_child(std::move(words), [&](posix_spawn_file_actions_t* fa) {
      if (how_.blocked_output) {
        posix_spawn_file_actions_addopen(fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(fa, pipe_fds[1], 1);
      } else {
        posix_spawn_file_actions_addopen(fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(fa, 1, 2);
      }
    });
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  }

  std::unique_ptr<test::TempDir> work_;
  std::vector<std::string> wrapper_;
  Launch how_;
  test::ScopedEnv env_;
  std::string answer_, log_;
  pid_t pid_ = -1;
  int unread_ = -1;
};

// Waits up to `limit` for the runner to end; false if it is still running.
bool ends_within(const Runner& r, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (r.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !r.running();
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    DevServer::Options options;
    options.payload_dir = payload_.path();
    server_ = std::make_unique<DevServer>(options);
  }
  Json publish(const std::string& path, const std::string& content) {
    write_file(payload_.path() + "/" + path, content);
    return entry(path, content);
  }
  std::string sw(const std::string& rel = "") const { return home_.software_dir() + rel; }

  test::TempDir payload_;
  test::TempHome home_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(Faults, FullDiskStopsAndLeavesTheOldFileWhole) {
  Json files = Json::array({publish("lib/big.bin", random_bytes(256 * 1024, 1))});
  write_file(sw("lib/big.bin"), "previous version");
  // A file-size limit makes the write fail as a full disk would (EFBIG instead of ENOSPC).
  Runner runner(*server_, files, home_.path());
  Exit e = runner.wait();
  ASSERT_EQ(e.status, 0) << e.output;  // without the limit it works: the fixture is sound
  write_file(sw("lib/big.bin"), "previous version");

  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 64 * 1024;  // the soft limit only, so that it can be put back
  ::signal(SIGXFSZ, SIG_IGN);  // inherited by the runner: the write fails instead
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Runner limited(*server_, files, home_.path());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  Exit f = limited.wait();
  EXPECT_NE(f.status, 0);
  EXPECT_NE(f.output.find("Failed to write the buffer: File too large"), std::string::npos)
      << f.output;
  EXPECT_EQ(read_file(sw("lib/big.bin")), "previous version");
}

// A power loss must never leave a name with an empty or half-written file: what is stored is
// made durable before it is renamed into place, and the renames are made durable before the
// run goes on to the clean phase, on the disk of each file. Seen from outside, in the system
// calls of a real run. A parent directory may be a link to another disk (a jre/ moved there):
// a second file system, a tmpfs mounted for the test (as root, as CI runs).
TEST_F(Faults, StoredFilesAreDurableBeforeAndAfterTheirRename) {
  struct Case {
    const char* name;
    bool jre_elsewhere;
  };
  for (const Case& c : {Case{"OneDisk", false}, Case{"JreOnAnotherDisk", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sw());
    test::TempDir disk;
    struct Unmount {
      std::string at;
      ~Unmount() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unmount;
    Json files = Json::array({publish("a.txt", "fresh a"),
                              publish("lib/b.bin", random_bytes(6 << 20, 7)),
                              publish("lib/c.txt", "fresh c"),
                              publish("jre/lib/modules", "fresh modules")});
    write_file(sw("a.txt"), "old a");
    // The disk of the replaced jre/lib/modules, as the sync calls show it (a descriptor's path).
    std::string jre_disk = sw();
    if (c.jre_elsewhere) {
      ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=4m"), 0)
          << std::strerror(errno);
      unmount.at = disk.path();
      jre_disk = disk.path();
      write_file(disk.path() + "/jre/lib/modules", "old modules");
      fs::create_directory_symlink(disk.path() + "/jre", sw("jre"));
    } else {
      write_file(sw("jre/lib/modules"), "old modules");
    }
    test::TempDir traces;
    const std::string trace = traces.path() + "/trace";
    // LeakSanitizer cannot run under strace's ptrace: the sanitizer builds' leak check is off
    // for this run of the runner alone.
    test::ScopedEnv no_leak_check;
    const char* asan = std::getenv("ASAN_OPTIONS");
    no_leak_check.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
    Runner runner(*server_, files, home_.path(),
                  {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                   "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,unlink,unlinkat"});
    Exit e = runner.wait();
    ASSERT_EQ(e.status, 0) << e.output;
    EXPECT_EQ(read_file(sw("a.txt")), "fresh a");
    EXPECT_EQ(read_file(sw("jre/lib/modules")), "fresh modules");
    if (c.jre_elsewhere) {
      EXPECT_EQ(read_file(disk.path() + "/jre/lib/modules"), "fresh modules");
    }

    std::vector<std::string> calls;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    // A sync that covers the file system of `dir`: of a descriptor there, or of everything.
    auto syncs = [](const std::string& dir) {
      std::string at = dir;
      if (!at.empty() && at.back() == '/') at.pop_back();
      return [at](const std::string& call) {
        static const std::regex sync_call(R"((^|\s)(fsync|fdatasync|syncfs)\(\d+<([^>]*)>\) = 0$)");
        static const std::regex sync_all(R"((^|\s)sync\(\) = 0$)");
        std::smatch m;
        if (std::regex_search(call, sync_all)) return true;
        return std::regex_search(call, m, sync_call) && m[3].str().rfind(at, 0) == 0;
      };
    };
    std::size_t renames = 0, replacing_a = calls.size(), replacing_modules = calls.size(), last = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].find("rename") == std::string::npos ||
          (calls[k].find(".talvio-partial-") == std::string::npos &&
           calls[k].find(".talvio-resume-") == std::string::npos))
        continue;
      ++renames;
      if (calls[k].find("\"a.txt\"") != std::string::npos) replacing_a = k;
      if (calls[k].find("\"modules\"") != std::string::npos) replacing_modules = k;
      last = k;
    }
    ASSERT_EQ(renames, 4u) << read_file(trace);
    ASSERT_LT(replacing_a, calls.size()) << read_file(trace);
    ASSERT_LT(replacing_modules, calls.size()) << read_file(trace);
    // The previous copies are replaced only by durable content, on their own disks; the new
    // files may go under their names at once. The renames are made durable on both disks.
    const auto first = calls.begin();
    EXPECT_TRUE(std::any_of(first, first + replacing_a, syncs(sw())))
        << "a previous copy was replaced before the new data was durable:\n" << read_file(trace);
    EXPECT_TRUE(std::any_of(first, first + replacing_modules, syncs(jre_disk)))
        << "a previous copy was replaced before the new data was durable on its disk:\n"
        << read_file(trace);
    EXPECT_TRUE(std::any_of(first + last, calls.end(), syncs(sw())))
        << "the renames were not made durable:\n" << read_file(trace);
    EXPECT_TRUE(std::any_of(first + last, calls.end(), syncs(jre_disk)))
        << "the renames were not made durable on the other disk:\n" << read_file(trace);
  }
}

// Where the directory takes no new file but holds a writable previous copy, the file is
// written in place: truncated, then written. Cut short in the middle (a full disk here, a
// crash or a power loss alike) the name holds a partial file, which the next run sees and
// downloads again. Without CAP_DAC_OVERRIDE, root meets the read-only directory as a user.
TEST_F(Faults, InPlaceWriteCutShortLeavesAPartialFileTheNextRunRepairs) {
  const std::string content = random_bytes(256 * 1024, 8);
  Json files = Json::array({publish("lib/modules", content)});
  write_file(sw("lib/modules"), "previous version");
  fs::permissions(sw("lib"), fs::perms(0555));
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--bounding-set",
                                            "-dac_override", "--"};
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 64 * 1024;
  ::signal(SIGXFSZ, SIG_IGN);  // inherited by the runner: the write fails instead
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Runner limited(*server_, files, home_.path(), as_user);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  Exit cut = limited.wait();
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.output.find("Failed to write the buffer: File too large"), std::string::npos)
      << cut.output;
  EXPECT_EQ(read_file(sw("lib/modules")), content.substr(0, 64 * 1024)) << "not written in place";

  Runner again(*server_, files, home_.path(), as_user);
  Exit e = again.wait();
  EXPECT_EQ(e.status, 0) << e.output;
  EXPECT_EQ(read_file(sw("lib/modules")), content);
  fs::permissions(sw("lib"), fs::perms(0755));
}

// The clean walk's listing failures, made at one directory of a real run: an I/O error or a
// lack of memory stops the run with its cause, the unlisted files waiting for the next run; a
// directory that cannot be read for lack of permission is passed over with its items, and the
// run ends well. Opening a directory is an openat and an fstat of it, reading it a getdents64.
TEST_F(Faults, CleanWalkListingFailuresStopWithTheirCause) {
  struct Case {
    const char* name;
    const char* dir;
    const char* fault;
    const char* report;  // empty: the run ends well
    const char* left;    // the unlisted file the failure leaves for the next run
  };
  const Case cases[] = {
      {"reading fails", "lib", "getdents64:1:EIO", "Input/output error", "lib/extra.jar"},
      {"opening fails", "old", "openat:1:ENOMEM", "Cannot allocate memory", "old/obsolete.txt"},
      {"looking at the opened directory fails", "old", "STAT:1:EIO", "Input/output error",
       "old/obsolete.txt"},
      {"opening is refused", "old", "openat:1:EACCES", "", "old/obsolete.txt"},
  };
  Json files = Json::array({publish("lib/a.jar", "a"), publish("bin/java", "java")});
  test::ScopedEnv no_leak_check;  // LeakSanitizer needs ptrace for itself
  const char* asan = std::getenv("ASAN_OPTIONS");
  no_leak_check.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
  auto prepare = [&] {
    fs::remove_all(sw());
    write_file(sw("lib/a.jar"), "a");
    write_file(sw("lib/extra.jar"), "unlisted");
    write_file(sw("old/obsolete.txt"), "unlisted, alone in its directory");
  };
  // The call the C library looks at an opened directory with: newfstatat (Debian 12's glibc)
  // or fstat (Debian 13's), as a counted run shows.
  std::string stat_call;
  {
    prepare();
    Runner counted(*server_, files, home_.path(), {TALVIO_INJECT_PATH, "--path", sw("old"),
                                                   "--count", "--"});
    const std::string counts = "\n" + counted.wait().output;
    for (const char* k : {"fstat", "newfstatat", "statx"})
      if (counts.find("\n" + std::string(k) + " ") != std::string::npos) {
        stat_call = k;
        break;
      }
    ASSERT_FALSE(stat_call.empty()) << counts;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    const std::string dir = sw(c.dir);
    std::string fault = c.fault;
    if (fault.rfind("STAT:", 0) == 0) fault = stat_call + fault.substr(4);
    Runner injected(*server_, files, home_.path(),
                    {TALVIO_INJECT_PATH, "--path", dir, "--fail", fault, "--"});
    Exit e = injected.wait();
    if (*c.report) {
      EXPECT_EQ(e.status, 1) << e.output;
      EXPECT_NE(e.output.find("Failed to list the directory " + dir + ": " + c.report + "\n"),
                std::string::npos)
          << e.output;
    } else {
      EXPECT_EQ(e.status, 0) << e.output;
      EXPECT_FALSE(fs::exists(sw("lib/extra.jar")));
    }
    EXPECT_TRUE(fs::exists(sw(c.left)));
    Runner again(*server_, files, home_.path());
    Exit r = again.wait();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(sw("lib/extra.jar")));
    EXPECT_FALSE(fs::exists(sw("old/obsolete.txt")));
    EXPECT_EQ(read_file(sw("bin/java")), "java");
  }
}

TEST_F(Faults, FatalTextComesAfterTheLinesThatLedToIt) {
  // Lines into a file go by blocks; a fatal stop must still come out after them.
  Json files = Json::array({publish("a.txt", "a"), publish("b.txt", "b"), publish("c.txt", "c")});
  files.push_back({{"path", "../outside"}, {"size", 1}, {"sha1", "00"}});
  Runner runner(*server_, files, home_.path());
  Exit e = runner.wait();
  EXPECT_NE(e.status, 0);
  const auto last_check = e.output.find("[  3/4] Checking ");
  const auto fatal = e.output.find("Invalid file list");
  ASSERT_NE(last_check, std::string::npos) << e.output;
  ASSERT_NE(fatal, std::string::npos) << e.output;
  EXPECT_LT(last_check, fatal) << e.output;
}

TEST_F(Faults, KilledMidDownloadThenRunAgainRepairsTheTree) {
  Json files = Json::array();
  files.push_back(publish("bin/java", random_bytes(4096, 2)));
  files.push_back(publish("lib/modules", random_bytes(400 * 1024, 3)));
  files.push_back(publish("lib/tail.bin", random_bytes(1000, 4)));
  write_file(sw("lib/modules"), "stale");
  // Its first piece comes, the rest waits until the client goes away.
  Rule slow;
  slow.chunk_size = 16 * 1024;
  slow.pause_ms = 600000;
  server_->set_rule("/files/linux/lib/modules", slow);

  Runner runner(*server_, files, home_.path());
  // Wait until the slow file is being received, then kill.
  bool receiving = false;
  for (int k = 0; k < 300 && !receiving; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    receiving = runner.log().find("Downloading lib/modules...") != std::string::npos;
  }
  ASSERT_TRUE(receiving) << runner.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  runner.kill();
  Exit killed = runner.wait();
  EXPECT_EQ(killed.status, -SIGKILL);
  // Every file is either as it was or complete: never half written.
  EXPECT_EQ(read_file(sw("lib/modules")), "stale");
  EXPECT_EQ(read_file(sw("bin/java")), read_file(payload_.path() + "/bin/java"));
  EXPECT_FALSE(fs::exists(sw("lib/tail.bin")));

  server_->reset();
  Runner again(*server_, files, home_.path());
  Exit e = again.wait();
  ASSERT_EQ(e.status, 0) << e.output;
  auto got = snapshot(sw());
  auto want = snapshot(payload_.path());
  EXPECT_EQ(got, want);  // leftovers of the killed run are cleaned away
}

// Two updaters started together: the second waits until the first has finished, so that
// neither's clean deletes the file the other is writing, and both end well.
TEST_F(Faults, TwoRunsAtOnceTakeTurns) {
  Json files = Json::array();
  files.push_back(publish("lib/modules", random_bytes(256 * 1024, 5)));
  files.push_back(publish("bin/java", random_bytes(4096, 6)));
  write_file(sw("leftover.txt"), "unlisted");
  // The first run's download is held, however long the second takes to start, until a step.
  Rule held;
  held.chunk_size = 256 * 1024;
  held.step = true;
  held.times = 1;
  server_->set_rule("/files/linux/lib/modules", held);
  auto wait_for_line = [](const Runner& r, const std::string& line) {
    for (int k = 0; k < 600 && r.log().find(line) == std::string::npos; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return r.log().find(line) != std::string::npos;
  };

  Runner first(*server_, files, home_.path());
  ASSERT_TRUE(wait_for_line(first, "Downloading lib/modules...")) << first.log();
  Runner second(*server_, files, home_.path());
  EXPECT_TRUE(wait_for_line(second, "Waiting for another updater to finish its synchronisation..."))
      << second.log();
  EXPECT_TRUE(first.running()) << "the first run ended too soon to test anything";
  EXPECT_EQ(second.log().find("Checking"), std::string::npos)
      << "the second run checked while the first was writing:\n" << second.log();
  const auto asked = [this] {
    for (const auto& r : server_->requests())
      if (r.path == "/files/linux/lib/modules") return true;
    return false;
  };
  for (int k = 0; k < 600 && !asked(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(asked()) << first.log();
  server_->step();

  Exit a = first.wait();
  Exit b = second.wait();
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(b.status, 0) << b.output;
  EXPECT_EQ(b.output.find("Downloading"), std::string::npos) << "the first run left work:\n"
                                                              << b.output;
  EXPECT_EQ(snapshot(sw()), snapshot(payload_.path()));
}

// Into a file, a line is not held back when nothing follows it (a step stuck on a stalled
// disk or a long hash writes nothing for a while), and the lines still in the block when a
// SIGTERM comes are written before the process ends, as a SIGTERM.
TEST_F(Faults, LinesReachTheLogWhenNothingFollowsAndSurviveTermination) {
  const std::string lines = "[  1/3] Checking a...\n[  2/3] Checking b...\n[  3/3] Checking c...\n";
  Runner waiting({"--say-then-wait", "[  1/3] Checking a...", "[  2/3] Checking b...",
                  "[  3/3] Checking c..."});
  // The first line goes out at once; the others only by the flusher.
  for (int k = 0; k < 600 && waiting.log() != lines; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waiting.log(), lines);
  ASSERT_TRUE(waiting.running());
  waiting.kill(SIGTERM);
  Exit w = waiting.wait();
  EXPECT_EQ(w.status, -SIGTERM) << w.output;
  EXPECT_EQ(w.output, lines);

  Runner said({"--say-then-terminate", "first", "second", "third"});
  Exit s = said.wait();
  EXPECT_EQ(s.status, -SIGTERM) << s.output;
  EXPECT_EQ(s.output, "first\nsecond\nthird\n");
}

// A signal ignored by whoever started the updater (nohup, a background job) stays ignored;
// one that is not still writes the lines out and ends the process as itself.
TEST_F(Faults, SignalsIgnoredAtStartStayIgnored) {
  struct Case {
    const char* ignored;
    int sent;
    bool survives;
  };
  const Case cases[] = {
      {"HUP", SIGHUP, true},
      {"INT", SIGINT, true},
      {"HUP", SIGTERM, false},
      {nullptr, SIGHUP, false},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.ignored ? c.ignored : "nothing") + " ignored, " +
                             strsignal(c.sent) + " sent";
    Runner r({"--say-then-wait", "first", "second"}, {c.ignored, false});
    for (int k = 0; k < 600 && r.log() != "first\nsecond\n"; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(r.log(), "first\nsecond\n") << name;
    r.kill(c.sent);
    if (c.survives) {
      EXPECT_FALSE(ends_within(r, std::chrono::milliseconds(500))) << name;
      r.kill(SIGTERM);
    }
    ASSERT_TRUE(ends_within(r, std::chrono::seconds(10))) << name;
    Exit e = r.wait();
    EXPECT_EQ(e.status, c.survives ? -SIGTERM : -c.sent) << name;
    EXPECT_EQ(e.output, "first\nsecond\n") << name;
  }
}

// Standard output into a pipe nobody reads: a writer is stuck on it, holding the output. A
// SIGTERM still ends the process, as a SIGTERM, within a moment. Not in the ThreadSanitizer
// build: it holds a signal back until the thread it lands on leaves its system call, which a
// write to a full pipe never does, so the handler would never run there.
#if !defined(__SANITIZE_THREAD__)
TEST_F(Faults, TerminationEndsTheProcessWhileItsOutputIsBlocked) {
  std::vector<std::string> args{"--say-then-wait"};
  std::string line(1000, '.');
  for (int i = 0; i < 300; ++i) args.push_back(line);  // more than a pipe holds
  Runner r(args, {nullptr, true});
  // Until the writer is stuck: the runner's main thread sleeps in a write to the pipe.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(r.running()) << r.log();
  const auto sent = std::chrono::steady_clock::now();
  r.kill(SIGTERM);
  const bool ended = ends_within(r, std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(ended) << "SIGTERM left the process running";
  Exit e = r.wait();
  EXPECT_EQ(e.status, -SIGTERM) << e.output;
  std::cout << "ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM\n";
}
#endif

TEST_F(Faults, LoadOfManyFilesAndOfOneLargeFile) {
  // Twenty thousand small files: the run completes and the tree matches. Under a sanitizer a
  // quarter as many, and below a large file an eighth of its size: the whole took most of the
  // test's time limit there on a busy machine, and memory is not measured.
  const int count = kSanitized ? 5000 : 20000;
  Json files = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string path = "many/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    files.push_back(publish(path, std::to_string(i)));
  }
  Runner many(*server_, files, home_.path());
  Exit m = many.wait();
  ASSERT_EQ(m.status, 0) << m.output.substr(m.output.size() > 2000 ? m.output.size() - 2000 : 0);
  EXPECT_EQ(read_file(sw("many/d7/f1207")), "1207");
  EXPECT_EQ(read_file(sw("many/d99/f" + std::to_string(count - 1))), std::to_string(count - 1));

  // One file of a gigabyte: it goes to disk as it arrives, and memory does not grow with it.
  fs::remove_all(payload_.path() + "/many");
  fs::remove_all(sw("many"));
  const std::size_t size = kSanitized ? std::size_t(128) << 20 : std::size_t(1) << 30;
  Json big;
  {
    std::ofstream out(payload_.path() + "/big.bin", std::ios::binary);
    std::string block = random_bytes(1 << 20, 5);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (std::size_t i = 0; i < size / block.size(); ++i) {
      block[i % block.size()] ^= 1;  // no two blocks alike
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      EVP_DigestUpdate(ctx, block.data(), block.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
      static constexpr char digits[] = "0123456789abcdef";
      hex += digits[md[i] >> 4];
      hex += digits[md[i] & 0xf];
    }
    big = Json{{"path", "big.bin"}, {"size", size}, {"sha1", hex}};
  }
  Runner large(*server_, Json::array({big}), home_.path());
  Exit l = large.wait();
  ASSERT_EQ(l.status, 0) << l.output;
  EXPECT_EQ(fs::file_size(sw("big.bin")), size);
  // Under a sanitizer the process's memory is the sanitizer's (shadow memory, quarantine):
  // the bound is the program's, asserted in the plain build.
  if (kMeasuresMemory) {
    EXPECT_LE(l.max_rss_kb, 64L * 1024) << "peak memory grows with the largest file";
  }
  fs::remove(payload_.path() + "/big.bin");

  // A listed size is no reason to take memory: a list that announces gigabytes for a file
  // of a few bytes fails its check without the process growing.
  Json huge = publish("small.bin", "a few bytes");
  huge["size"] = std::uint64_t(6) << 30;
  Runner announced(*server_, Json::array({huge}), home_.path());
  Exit a = announced.wait();
  EXPECT_NE(a.status, 0);
  EXPECT_NE(a.output.find("Failed when downloading the file"), std::string::npos) << a.output;
  if (kMeasuresMemory) {
    EXPECT_LE(a.max_rss_kb, 100L * 1024) << "memory taken for a listed size";
  }
}

}  // namespace
}  // namespace talvio
