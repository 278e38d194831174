// A download cut short goes on where it stopped. A run killed half-way through a large file
// keeps what arrived under the file's digest; the next run hashes it and asks the service for
// the rest only, and whatever the answer (a range from there, the whole file, a range from
// elsewhere, none), or whatever became of the kept bytes meanwhile, the tree ends whole and
// checked. Real runs of the synchronisation, killed for real, against the devserver.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "service/http_client.hpp"
#include "storage/dirs.hpp"
#include "support/child_process.hpp"
#include "support/classroom.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"
#include "sync_fixture.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;
using Clock = std::chrono::steady_clock;

const std::string kLarge = "lib/modules";
constexpr std::size_t kLargeSize = 8 << 20;
constexpr std::uint64_t kRate = 2 << 20;  // bytes per second while the first run is cut

class Resume : public ServedPayloadTest {
 protected:
  void SetUp() override {
    serve();
    env_.set("SSL_CERT_FILE", server_->ca_file());
    content_ = random_bytes(kLargeSize, 5);
    files_ = Json::array({publish("bin/java", random_bytes(5000, 6)), publish(kLarge, content_),
                          publish("lib/tzdb.dat", random_bytes(3000, 7))});
  }

  std::string sw(const std::string& rel = "") const { return home_.software_dir() + rel; }
  std::string kept_path(const std::string& content) const {
    return sw("lib/.talvio-resume-" + sha1_hex(content));
  }
  // What is kept of the large file; 0 when nothing is.
  std::uint64_t kept_size() const {
    std::error_code ec;
    const auto n = fs::file_size(kept_path(content_), ec);
    return ec ? 0 : n;
  }
  // Waits (bounded) until half of the large file is kept.
  void wait_for_half() const {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && kept_size() < kLargeSize / 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Starts the synchronisation in a process of its own; its output goes to `log`.
  pid_t start(const std::string& log, std::vector<std::string> wrapper = {}) {
    const std::string answer = work_.path() + "/answer.json";
    std::ofstream(answer) << Json{{"files", files_}}.dump();
    wrapper.push_back(TALVIO_SYNC_RUNNER_PATH);
    wrapper.push_back(answer);
    wrapper.push_back(server_->base_url());
    return test::spawn_child(std::move(wrapper), [&](posix_spawn_file_actions_t* fa) {
      posix_spawn_file_actions_addopen(fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(fa, 1, 2);
    });
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // A run to its end: its exit status and its lines.
  std::pair<int, std::string> run() {
    const std::string log = work_.path() + "/log";
    const int status = wait_for(start(log));
    return {status, read_file(log)};
  }

  // A first run through a slow link, killed once half of the large file is kept.
  void run_killed_half_way() {
    server_->set_rule("/files/linux/" + kLarge, {.rate = kRate});
    const pid_t pid = start(work_.path() + "/killed.log");
    wait_for_half();
    ::kill(pid, SIGKILL);
    ASSERT_EQ(wait_for(pid), -SIGKILL);
    ASSERT_GE(kept_size(), kLargeSize / 2) << read_file(work_.path() + "/killed.log");
    ASSERT_LT(kept_size(), kLargeSize);
  }

  // The requests for the large file since the last reset: their Range header ("" for none)
  // and the body bytes sent.
  std::vector<std::pair<std::string, std::uint64_t>> large_requests() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& r : server_->requests())
      if (r.path == "/files/linux/" + kLarge)
        out.emplace_back(r.headers.count("range") ? r.headers.at("range") : "", r.sent);
    return out;
  }

  test::TempHome home_;
  test::TempDir work_;
  test::ScopedEnv env_;
  std::string content_;
  Json files_;
};

// Killed at about half of the large file, then run again, with what may happen meanwhile to
// the kept bytes, to the service's answer or to the file list.
TEST_F(Resume, KilledHalfWayThenRunAgain) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after the kill, before the second run
    bool ranged_rest;               // the second run's answer is appended to the kept bytes
    std::size_t requests;           // for the large file in the second run
  };
  auto flip = [&](std::uint64_t at) {
    std::fstream f(kept_path(content_), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 1));
  };
  const std::vector<Case> cases = {
      {"the rest asked for and appended", [] {}, true, 1},
      {"a server that ignores ranges", [&] { server_->set_rule("/files/linux/" + kLarge, {.ignore_range = true}); },
       false, 1},
      {"a range from another offset",
       [&] { server_->set_rule("/files/linux/" + kLarge, {.times = 1, .range_from = 1000}); }, false,
       2},
      {"nothing left to give (416)",
       [&] { server_->set_rule("/files/linux/" + kLarge, {.times = 1, .range_from = kLargeSize}); },
       false, 2},
      {"kept bytes altered", [&] { flip(1000); }, true, 2},
      // After a power loss the kept file may be shorter than it was, or as long with its last
      // bytes never written (zeros).
      {"power loss: the kept file shorter",
       [&] { fs::resize_file(kept_path(content_), fs::file_size(kept_path(content_)) / 2); }, true,
       1},
      {"power loss: the kept file's last bytes lost",
       [&] {
         const auto size = fs::file_size(kept_path(content_));
         fs::resize_file(kept_path(content_), size - 100000);
         fs::resize_file(kept_path(content_), size);
       },
       true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.software_dir());
    server_->reset();
    run_killed_half_way();
    if (HasFatalFailure()) return;
    const std::uint64_t kept = kept_size();
    std::uint64_t sent = 0;
    for (const auto& [range, bytes] : large_requests()) sent += bytes;
    server_->reset();
    c.between();
    const std::uint64_t from = fs::file_size(kept_path(content_));

    auto [status, output] = run();
    ASSERT_EQ(status, 0) << output;
    EXPECT_TRUE(snapshot(sw()) == snapshot(payload_.path())) << "not the tree listed";
    EXPECT_FALSE(fs::exists(kept_path(content_)));
    const auto requests = large_requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].first, "bytes=" + std::to_string(from) + "-");
    if (c.requests > 1) {
      EXPECT_EQ(requests[1].first, "") << "the whole file, once more";
    }
    // The lines are those of any download.
    EXPECT_EQ(count(output, "Downloading " + kLarge + "..."), 1u) << output;
    EXPECT_EQ(count(output, "Downloaded to " + sw(kLarge)), 1u) << output;
    if (c.ranged_rest && c.requests == 1) {
      EXPECT_EQ(requests[0].second, kLargeSize - from);
      if (std::string(c.name) == "the rest asked for and appended") {
        sent += requests[0].second;
        EXPECT_LE(static_cast<double>(sent), 1.05 * kLargeSize)
            << "kept " << kept << " of " << kLargeSize << ", sent " << sent << " in all";
      }
    }
  }
}

// A new version published between the two runs: what was kept of the old one is not used,
// and is gone after the run.
TEST_F(Resume, ANewVersionDoesNotUseTheOldKeptBytes) {
  run_killed_half_way();
  if (HasFatalFailure()) return;
  const std::string old_kept = kept_path(content_);
  const std::string fresh = random_bytes(kLargeSize, 9);
  files_[1] = publish(kLarge, fresh);
  server_->reset();
  auto [status, output] = run();
  ASSERT_EQ(status, 0) << output;
  EXPECT_FALSE(fs::exists(old_kept));
  EXPECT_TRUE(read_file(sw(kLarge)) == fresh);
  EXPECT_TRUE(snapshot(sw()) == snapshot(payload_.path()));
  const auto requests = large_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "");
}

// The window closed in the middle of the large file: the stream is cancelled and destroyed,
// as the downloading window does. Its bytes stay, and the next run goes on from them; its
// first Download event after the answer counts them.
TEST_F(Resume, WindowClosedMidFileThenRunAgain) {
  test::UseDevServer use(*server_);
  init_clients(Settings{});
  server_->set_rule("/files/linux/" + kLarge, {.rate = kRate});
  {
    auto stream = synchronise_files(files_);
    std::atomic<bool> done{false};
    std::thread events([&] {
      while (stream->next()) {
      }
      done = true;
    });
    wait_for_half();
    stream->cancel();
    events.join();
    EXPECT_TRUE(done);
  }
  ASSERT_TRUE(fs::exists(kept_path(content_)));
  const std::uint64_t kept = kept_size();
  EXPECT_GE(kept, kLargeSize / 2);
  EXPECT_FALSE(fs::exists(sw(kLarge)));

  server_->reset();
  std::vector<Ev> events = synchronise(files_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "Finish");
  EXPECT_TRUE(snapshot(sw()) == snapshot(payload_.path()));
  const auto requests = large_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "bytes=" + std::to_string(kept) + "-");
  // bin/java was stored by the first run: the large file is the first one downloaded now, and
  // its first event carries the kept bytes.
  std::vector<Ev> downloads;
  for (const auto& e : events)
    if (e.kind == "Download") downloads.push_back(e);
  ASSERT_FALSE(downloads.empty());
  const std::uint64_t total = kLargeSize + 3000;
  EXPECT_EQ(downloads[0], (Ev{"Download", static_cast<float>(kept) / total * 100.0f, kLarge, 1, 2}));
  for (std::size_t k = 1; k < downloads.size(); ++k)
    EXPECT_GE(downloads[k].percentage, downloads[k - 1].percentage);
}

// A power loss may come at any moment: what a large file keeps is made durable as it grows,
// at a pace of its own (seconds or tens of megabytes), never piece by piece; what a power
// loss does to it anyway is covered above (usable, or discarded and fetched whole).
TEST_F(Resume, KeptBytesAreMadeDurableAsTheyGrow) {
  server_->set_rule("/files/linux/" + kLarge, {.chunk_size = 16 * 1024, .rate = kRate});
  const std::string trace = work_.path() + "/trace";
  test::ScopedEnv no_leak_check;  // LeakSanitizer cannot run under strace
  const char* asan = std::getenv("ASAN_OPTIONS");
  no_leak_check.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
  const std::string log = work_.path() + "/log";
  const int status = wait_for(start(
      log, {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fdatasync,fsync"}));
  ASSERT_EQ(status, 0) << read_file(log);
  EXPECT_TRUE(read_file(sw(kLarge)) == content_);
  std::istringstream lines(read_file(trace));
  std::size_t syncs = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(".talvio-resume-") != std::string::npos) ++syncs;
  // About four seconds of transfer: a sync or two, where there are 512 pieces.
  EXPECT_GE(syncs, 1u) << read_file(trace);
  EXPECT_LE(syncs, 4u) << read_file(trace);
}

// A class started together with a shared cache, the filler of the largest file killed
// half-way: the follower that takes over keeps what it had read and asks only for the rest,
// and fills the cache from there; the others follow it. The service sends that file little
// more than once in all, and no pupil's bar ever goes back. Real uids, as root (as CI runs).
TEST(ResumeInAClass, AFollowerGoesOnFromWhatItRead) {
  if (::geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "the classroom tests run as root in CI";
    GTEST_SKIP() << "several users need root";
  }
  constexpr uid_t kFirst = 62201;
  constexpr std::size_t kPupils = 3;
  test::TempDir base;
  test::Classroom pupils(base.path());
  const std::string payload = base.path() + "/payload";
  const std::string large = random_bytes(kLargeSize, 21);
  write_file(payload + "/" + kLarge, large);
  write_file(payload + "/bin/java", "java");
  const Json files = Json::array({entry("bin/java", "java"), entry(kLarge, large)});
  DevServer server(DevServer::Options{.payload_dir = payload});
  pupils.set_service(server.base_url(), server.ca_file());
  pupils.set_files(files);
  const std::string cache = make_cache(base.path());
  server.set_rule("/files/linux/*", {.rate = kRate * 2});

  struct Pupil {
    uid_t uid;
    std::string home, progress;
    pid_t pid;
  };
  std::vector<Pupil> pupils_of_class;
  for (std::size_t k = 0; k < kPupils; ++k) {
    const uid_t uid = kFirst + static_cast<uid_t>(k);
    const std::string home = pupils.home_of(uid);
    pupils_of_class.push_back({uid, home, home + "/progress", 0});
  }
  for (auto& p : pupils_of_class)
    p.pid = pupils.start(p.uid, p.home, cache, {}, {"TALVIO_SYNC_RUNNER_PROGRESS=" + p.progress});

  // The filler: the owner of the first fill of the large file, once it is half-way.
  const std::string fill = cache + ".fill-" + sha1_hex(large) + ".0";
  uid_t filler = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    struct stat st {};
    if (::stat(fill.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLargeSize / 2) {
      filler = st.st_uid;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(filler, 0u) << "no fill reached half of the file";
  pid_t struck = 0;
  for (const auto& p : pupils_of_class)
    if (p.uid == filler) struck = p.pid;
  ASSERT_NE(struck, 0);
  ::kill(struck, SIGKILL);
  pupils.wait(struck);

  for (const auto& p : pupils_of_class) {
    if (p.pid == struck) continue;
    SCOPED_TRACE("pupil " + std::to_string(p.uid));
    const test::PupilRun r = pupils.wait(p.pid);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file(test::Classroom::software_dir(p.home) + kLarge) == large);
    std::istringstream lines(read_file(p.progress));
    double last = 0;
    std::size_t events = 0, backwards = 0;
    for (std::string line; std::getline(lines, line); ++events) {
      const double at = std::stod(line);
      if (at < last) ++backwards;
      last = std::max(last, at);
    }
    EXPECT_GT(events, 10u);
    EXPECT_EQ(backwards, 0u) << "the bar went back";
    EXPECT_FLOAT_EQ(last, 100.0f);
  }
  std::uint64_t sent = 0;
  for (const auto& r : server.requests())
    if (r.path == "/files/linux/" + kLarge) sent += r.sent;
  EXPECT_LE(static_cast<double>(sent), 1.1 * kLargeSize) << sent << " bytes sent";
  EXPECT_TRUE(read_file(cache + sha1_hex(large)) == large) << "the cache's entry";
}

}  // namespace
}  // namespace talvio
