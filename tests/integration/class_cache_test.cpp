// A class that starts together, the morning after an update: several pupils (real uids, each
// in a home of its own) start the synchronisation at the same moment with an empty shared
// cache, through one link of a fixed rate that all the service's downloads share. Each file
// is fetched once for the class, and each pupil ends as a run alone would: the whole tree and
// the same lines. Then what goes wrong in a classroom: a filler killed or stopped half-way, a
// pupil who holds the locks of every file, a file system that refuses locks, a cache on the
// homes' small disk, many small files with a slow cache. Runs as root, as CI does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/fatal_error.hpp"
#include "core/fd.hpp"
#include "support/classroom.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"
#include "sync/shared_cache.hpp"
#include "sync_fixture.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::PupilRun;
using namespace test::sync;
using Clock = std::chrono::steady_clock;

constexpr uid_t kFirstPupil = 62001;  // the class is kFirstPupil, kFirstPupil + 1, ...
constexpr uid_t kHostile = 62100;
constexpr std::uint64_t kRate = 4 << 20;  // bytes per second of the school's link
const std::string kLarge = "lib/modules";

struct Pupil {
  uid_t uid;
  std::string home;
  pid_t pid;
};

class Class : public ServedPayloadTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI")) FAIL() << "the classroom tests run as root in CI";
      GTEST_SKIP() << "several users need root";
    }
    pupils_ = std::make_unique<test::Classroom>(base_.path());
    Json files = Json::array({publish("bin/java", random_bytes(40000, 1)),
                              publish(kLarge, random_bytes(6 << 20, 2)),
                              publish("lib/jvm.cfg", "-server KNOWN\n"),
                              publish("lib/tzdb.dat", random_bytes(300000, 3)),
                              publish("app/talvio.jar", random_bytes(900000, 4)),
                              publish("conf/a.txt", "a")});
    serve();
    pupils_->set_service(server_->base_url(), server_->ca_file());
    cache_ = make_cache(base_.path());
    use_files(files);
    server_->set_rule("/files/linux/*", {.rate = kRate});
  }

  Json publish(const std::string& path, const std::string& content) {
    contents_[path] = content;
    return ServedPayloadTest::publish(path, content);
  }

  std::string digest(const std::string& path) { return sha1_hex(contents_.at(path)); }

  // `n` pupils started together.
  std::vector<Pupil> start_class(std::size_t n, const std::string& where = "",
                                 const std::vector<std::string>& around = {},
                                 const std::vector<std::string>& env = {}) {
    std::vector<Pupil> out;
    for (std::size_t k = 0; k < n; ++k) {
      const uid_t uid = kFirstPupil + static_cast<uid_t>(k);
      out.push_back({uid, pupils_->home_of(uid, where), 0});
    }
    for (auto& p : out) p.pid = pupils_->start(p.uid, p.home, cache_, around, env);
    return out;
  }

  // A pupil ended as a run alone would: success, the whole tree, the same lines.
  void expect_like_a_run_alone(const PupilRun& r, const Pupil& p, const std::string& what) {
    ASSERT_EQ(r.status, 0) << what << ", pupil " << p.uid << "\n" << r.output;
    EXPECT_EQ(snapshot(test::Classroom::software_dir(p.home)), reference_tree_)
        << what << ", pupil " << p.uid;
    EXPECT_EQ(test::run_lines(r.output, p.home), test::run_lines(reference_, reference_home_))
        << what << ", pupil " << p.uid;
  }

  // The fills left in the cache, by owner.
  std::map<uid_t, std::size_t> fills_left() {
    std::map<uid_t, std::size_t> n;
    for (const auto& e : fs::directory_iterator(cache_)) {
      struct stat st {};
      if (e.path().filename().string().rfind(".fill-", 0) == 0 &&
          ::lstat(e.path().c_str(), &st) == 0)
        ++n[st.st_uid];
    }
    return n;
  }

  void clear_cache() {
    for (const auto& e : fs::directory_iterator(cache_)) fs::remove_all(e.path());
  }

  // The list of the pupils, and the lines and tree of a run alone, without a cache, for every
  // pupil to match.
  void use_files(const Json& files) {
    files_ = files;
    pupils_->set_files(files_);
    server_->reset();
    reference_home_ = pupils_->home_of(kFirstPupil - 1);
    PupilRun alone = pupils_->run(kFirstPupil - 1, reference_home_, "");
    ASSERT_EQ(alone.status, 0) << alone.output;
    reference_ = alone.output;
    reference_tree_ = snapshot(test::Classroom::software_dir(reference_home_));
    server_->reset();
  }

  std::map<std::string, std::size_t> requests_by_file() {
    std::map<std::string, std::size_t> n;
    const std::string prefix = "/files/linux/";
    for (const auto& r : server_->requests())
      if (r.path.rfind(prefix, 0) == 0) ++n[r.path.substr(prefix.size())];
    return n;
  }

  // The first name of `path`'s fill, made and locked by the hostile user.
  Fd hostile_fill(const std::string& path) {
    const std::string fill = cache_ + ".fill-" + digest(path) + ".0";
    Fd fd(::open(fill.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    EXPECT_TRUE(fd.valid()) << errno_text(errno);
    EXPECT_EQ(::fchown(fd.get(), kHostile, kHostile), 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) ADD_FAILURE() << errno_text(errno);
    return fd;
  }

  // Waits until the fill of `path` under its first name holds at least `bytes`; its owner.
  uid_t wait_for_fill(const std::string& path, std::uint64_t bytes) {
    const std::string fill = cache_ + ".fill-" + digest(path) + ".0";
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      struct stat st {};
      if (::stat(fill.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= bytes)
        return st.st_uid;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no fill of " << path << " reached " << bytes << " bytes";
    return 0;
  }

  test::TempDir base_;
  std::unique_ptr<test::Classroom> pupils_;
  std::string cache_, reference_, reference_home_;
  std::map<std::string, std::string> contents_, reference_tree_;
  Json files_;
};

// The class together, and a filler that dies, stops or is ended (a logout) half-way through
// the large file. A filler ended by a signal removes its fill; one killed or stopped leaves it,
// and its own next run removes it.
TEST_F(Class, StartedTogetherTheClassFetchesEachFileOnce) {
  struct Case {
    const char* name;
    std::size_t pupils;
    int signal;  // sent to the large file's filler once it is half-way; 0: none
    std::size_t large_requests;  // at most
  };
  const Case cases[] = {
      {"the class together", 4, 0, 1},
      {"the filler killed half-way", 4, SIGKILL, 2},
      {"the filler stopped half-way", 3, SIGSTOP, 2},
      {"the filler ended by SIGTERM half-way", 3, SIGTERM, 2},
  };
  for (const auto& c : cases) {
    clear_cache();
    server_->reset();
    server_->set_rule("/files/linux/*", {.rate = kRate});
    auto pupils = start_class(c.pupils);
    pid_t struck = 0;
    uid_t filler = 0;
    if (c.signal) {
      filler = wait_for_fill(kLarge, contents_.at(kLarge).size() / 2);
      for (const auto& p : pupils)
        if (p.uid == filler) struck = p.pid;
      ASSERT_NE(struck, 0) << c.name << ": the fill's owner is no pupil";
      ::kill(struck, c.signal);
    }
    for (const auto& p : pupils) {
      if (p.pid == struck) continue;
      expect_like_a_run_alone(pupils_->wait(p.pid), p, c.name);
    }
    if (struck) {
      if (c.signal == SIGTERM) {
        EXPECT_EQ(pupils_->wait(struck).status, -1) << c.name;
        EXPECT_EQ(fills_left(), (std::map<uid_t, std::size_t>{})) << c.name;
      }
      ::kill(struck, SIGKILL);
      pupils_->wait(struck);
    }
    const auto requests = requests_by_file();
    for (const auto& [path, content] : contents_) {
      const std::size_t most = path == kLarge ? c.large_requests : 1;
      EXPECT_GE(requests.count(path) ? requests.at(path) : 0, 1u) << c.name << ": " << path;
      EXPECT_LE(requests.count(path) ? requests.at(path) : 0, most) << c.name << ": " << path;
    }
    // The cache ends with every entry, right, and no fill of the survivors.
    for (const auto& [path, content] : contents_)
      EXPECT_TRUE(read_file(cache_ + digest(path)) == content) << c.name << ": entry of " << path;
    for (const auto& [owner, n] : fills_left())
      EXPECT_EQ(owner, filler) << c.name << ": " << n << " fills of a survivor left";
    if (struck) {
      // The struck pupil's next run takes every file from the cache, and its leftover goes.
      server_->reset();
      const Pupil again{filler, pupils_->home_of(filler), 0};
      expect_like_a_run_alone(pupils_->run(filler, again.home, cache_), again, c.name);
      EXPECT_EQ(requests_by_file(), (std::map<std::string, std::size_t>{})) << c.name;
      EXPECT_EQ(fills_left(), (std::map<uid_t, std::size_t>{})) << c.name;
    }
  }
}

// Another user holds fills it never makes: locks on the first name of every file's fill, one
// of them on the wrong bytes. The pupil waits once for the stall bound, never again for that
// user, never takes the wrong bytes, and ends like a run alone.
TEST_F(Class, AUserWhoHoldsEveryLockCostsOneStall) {
  std::map<std::string, Fd> held;
  for (const auto& [path, content] : contents_) {
    held[path] = hostile_fill(path);
    if (HasFailure()) return;
  }
  const auto start = Clock::now();
  auto pupils = start_class(1);
  expect_like_a_run_alone(pupils_->wait(pupils[0].pid), pupils[0], "the locks held");
  // One stall and the downloads; a stall per file would take six times the bound.
  EXPECT_LT(Clock::now() - start, 3 * sync::kFillStall) << "more than one stall in the run";
  for (const auto& [path, n] : requests_by_file()) EXPECT_EQ(n, 1u) << path;

  // The large file's fill now holds wrong bytes of the right length, still under the lock,
  // and it has no entry: they are read, refused, and the file comes from the service.
  server_->reset();
  server_->set_rule("/files/linux/*", {.rate = kRate});
  fs::remove(cache_ + digest(kLarge));
  std::string wrong = contents_.at(kLarge);
  wrong[wrong.size() / 3] ^= 0x20;
  ASSERT_EQ(::pwrite(held[kLarge].get(), wrong.data(), wrong.size(), 0),
            static_cast<ssize_t>(wrong.size()));
  auto again = start_class(1);
  expect_like_a_run_alone(pupils_->wait(again[0].pid), again[0], "wrong bytes held");
  EXPECT_EQ(requests_by_file()[kLarge], 1u);
  EXPECT_TRUE(read_file(cache_ + digest(kLarge)) == contents_.at(kLarge));
}

// Where the cache cannot coordinate or must not grow, each pupil downloads on their own; and
// nothing fails that would succeed without a cache.
TEST_F(Class, WithoutLocksOrRoomEachPupilDownloadsAndAllFinish) {
  struct Case {
    const char* name;
    std::size_t pupils;
    std::function<std::string()> where;  // the place of the homes and the cache
    std::vector<std::string> env, around;
    std::size_t large_requests;
  };
  const std::string small = base_.path() + "/small";
  std::uint64_t payload = 0;
  for (const auto& [path, content] : contents_) payload += content.size();
  // Room for the pupils' trees and a little more, not for a copy in the cache too.
  const std::uint64_t room = 3 * payload + payload / 2;
  const Case cases[] = {
      {"locks refused", 3, [&] { return base_.path(); }, {"TALVIO_SYNC_RUNNER_NO_LOCKS=1"}, {},
       3},
      {"the cache on the homes' small disk", 3,
       [&] {
         fs::create_directories(small);
         const std::string options = "size=" + std::to_string(room) + ",mode=755";
         EXPECT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()), 0)
             << errno_text(errno);
         return small;
       },
       {}, {}, 3},
  };
  for (const auto& c : cases) {
    server_->reset();
    server_->set_rule("/files/linux/*", {.rate = kRate});
    const std::string where = c.where();
    cache_ = make_cache(where);
    auto pupils = start_class(c.pupils, where, c.around, c.env);
    for (const auto& p : pupils) expect_like_a_run_alone(pupils_->wait(p.pid), p, c.name);
    EXPECT_EQ(requests_by_file()[kLarge], c.large_requests) << c.name;
    if (where == small) ::umount2(small.c_str(), MNT_DETACH);
  }
}

// Hundreds of small files, a cache far slower than the link (each of its syncs and copies
// delayed), and few descriptors: the copies waiting for the cache never exhaust them.
TEST_F(Class, ASlowCacheNeverExhaustsDescriptors) {
  Json many = Json::array();
  for (int k = 0; k < 400; ++k)
    many.push_back(publish("lib/small/" + std::to_string(k) + ".txt", random_bytes(512, 100 + k)));
  pupils_->set_files(many);
  std::map<std::string, std::string> want;
  for (int k = 0; k < 400; ++k) {
    const std::string path = "lib/small/" + std::to_string(k) + ".txt";
    want[path] = contents_.at(path);
  }
  server_->reset();
  const std::vector<std::string> slow_cache = {
      "/usr/bin/prlimit", "--nofile=160", "--",
      "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
      "-e", "trace=fdatasync,copy_file_range",
      "-e", "inject=fdatasync,copy_file_range:delay_enter=20000"};
  // LeakSanitizer stops the process's threads with ptrace, which strace already holds.
  std::vector<std::string> env;
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back("ASAN_OPTIONS=" + std::string(asan) + ":detect_leaks=0");
  auto pupils = start_class(1, "", slow_cache, env);
  PupilRun r = pupils_->wait(pupils[0].pid);
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> tree;
  for (const auto& [rel, content] : snapshot(test::Classroom::software_dir(pupils[0].home)))
    if (content != "<dir>") tree[rel] = content;
  EXPECT_EQ(tree, want);
  EXPECT_EQ(r.output.find("Too many open files"), std::string::npos) << r.output;
}

// What a slow, small or fast place does to the cache must never make a run fail or wait:
// a disk with room for the download but not for a second copy of a file larger than the
// margin; a share whose every sync takes half a second; a link with no limit, where the next
// large file arrives while the previous one is made durable.
TEST_F(Class, TheCacheNeverMakesARunFailOrWait) {
  auto slow_syncs = [](const char* microseconds) {
    return std::vector<std::string>{"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o",
                                    "/dev/null", "-e", "trace=fdatasync", "-e",
                                    std::string("inject=fdatasync:delay_enter=") + microseconds};
  };
  // strace's own complaint when the process ends while one of its syncs is delayed.
  auto untraced = [](PupilRun r) {
    std::string kept;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("/usr/bin/strace: ", 0) != 0) kept += line + "\n";
    r.output = kept;
    return r;
  };
  // LeakSanitizer stops the process's threads with ptrace, which strace already holds.
  std::vector<std::string> traced_env;
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    traced_env.push_back("ASAN_OPTIONS=" + std::string(asan) + ":detect_leaks=0");
  const std::string small = base_.path() + "/small";
  auto cleanup = [&] { ::umount2(small.c_str(), MNT_DETACH); };

  // The disk: the file, 16 MiB larger than the margin, and the margin fit; a second copy not.
  {
    SCOPED_TRACE("a file larger than the margin on the homes' small disk");
    const std::string big = random_bytes(sync::kRoomMargin + (16 << 20), 7);
    use_files(Json::array({publish("lib/modules", big), publish("conf/a.txt", "a")}));
    fs::create_directories(small);
    const std::string options =
        "size=" + std::to_string(big.size() + sync::kRoomMargin + (8 << 20)) + ",mode=755";
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()), 0)
        << errno_text(errno);
    cache_ = make_cache(small);
    auto pupils = start_class(1, small);
    expect_like_a_run_alone(pupils_->wait(pupils[0].pid), pupils[0], "small disk");
    cleanup();
    cache_ = make_cache(base_.path());
  }

  // The slow share: the run ends within the bound of a run without the cache, and a stream
  // destroyed half-way (a window closed) waits for no sync.
  {
    SCOPED_TRACE("every sync of the cache half a second");
    Json many = Json::array();
    for (int k = 0; k < 100; ++k)
      many.push_back(publish("lib/small/" + std::to_string(k), random_bytes(2000, 200 + k)));
    use_files(many);
    clear_cache();
    const auto alone_start = Clock::now();
    const Pupil alone{kFirstPupil, pupils_->home_of(kFirstPupil), 0};
    PupilRun without = untraced(pupils_->wait(
        pupils_->start(alone.uid, alone.home, "", slow_syncs("500000"), traced_env)));
    const auto alone_time = Clock::now() - alone_start;
    ASSERT_EQ(without.status, 0) << without.output;
    const auto start = Clock::now();
    auto pupils = start_class(1, "", slow_syncs("500000"), traced_env);
    expect_like_a_run_alone(untraced(pupils_->wait(pupils[0].pid)), pupils[0], "slow syncs");
    // Generous beside the bound: the same run without the cache took 0.2 s; one sync per file
    // would add 50 s.
    EXPECT_LT(Clock::now() - start, alone_time + sync::kCacheWait + std::chrono::seconds(4));
    EXPECT_EQ(fills_left(), (std::map<uid_t, std::size_t>{}));

    clear_cache();
    std::vector<std::string> env = traced_env;
    env.push_back("TALVIO_SYNC_RUNNER_END_AFTER=160");  // Started, 100 checks, half the files
    auto cut = start_class(1, "", slow_syncs("500000"), env);
    PupilRun r = pupils_->wait(cut[0].pid);
    ASSERT_EQ(r.status, 4) << r.output;
    const auto at = r.output.find("stream ended in ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const long us = std::stol(r.output.substr(at + 16));
    EXPECT_LT(us, 500000) << "the stream's destruction waited for a sync of the cache";
    std::cout << "[ stream destroyed in " << us << " us ]\n";
    EXPECT_EQ(fills_left(), (std::map<uid_t, std::size_t>{}));
  }

  // The fast link: three large files in a row, each fetched once for the class while the one
  // before is made durable (a second, as a large file on a busy disk takes). 200 MiB/s is
  // faster than any school's link, so a sync that held the pieces back would overflow the
  // writer's queue within the second; the loopback's own pace (gigabytes a second, faster
  // than the disk the cache is on) would instead measure the machine against itself.
  {
    SCOPED_TRACE("a fast link, three large files in a row");
    use_files(Json::array({publish("lib/a", random_bytes(64 << 20, 11)),
                           publish("lib/b", random_bytes(128 << 20, 12)),
                           publish("lib/c", random_bytes(64 << 20, 13)),
                           publish("lib/z", "z")}));
    clear_cache();
    server_->set_rule("/files/linux/*", {.rate = std::uint64_t(200) << 20});
    // A last small file held until every pupil has lib/c: a filler whose run ends gives up
    // after kCacheWait the fills not yet named, and a pupil further behind than that on a busy
    // machine would fetch lib/c again, which is the machine's pace and not what this row asks.
    server_->set_rule("/files/linux/lib/z", {.step = true});
    auto pupils = start_class(3, "", slow_syncs("1000000"), traced_env);
    auto all_have_c = [&] {
      for (const auto& p : pupils) {
        std::error_code ec;
        if (fs::file_size(test::Classroom::software_dir(p.home) + "lib/c", ec) != (64u << 20))
          return false;
      }
      return true;
    };
    // A pupil that has ended (failed) without it never will: its wait is over.
    auto one_ended = [&] {
      for (const auto& p : pupils) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
          return true;
      }
      return false;
    };
    for (const auto until = Clock::now() + std::chrono::seconds(120);
         !all_have_c() && !one_ended() && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<bool> over{false};
    std::thread stepper([&] {
      while (!over) {
        server_->step();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    for (const auto& p : pupils)
      expect_like_a_run_alone(untraced(pupils_->wait(p.pid)), p, "a fast link");
    over = true;
    stepper.join();
    auto requests = requests_by_file();
    EXPECT_GE(requests["lib/z"], 1u);
    requests.erase("lib/z");
    EXPECT_EQ(requests,
              (std::map<std::string, std::size_t>{{"lib/a", 1}, {"lib/b", 1}, {"lib/c", 1}}));
  }
}

// A hostile pupil: wrong bytes of the right size under every digest, or a fill that grows a
// byte a second. The first costs the class one download of each file, and the right bytes
// then stay for the next day; the second costs one window of the growth floor.
TEST_F(Class, AHostilePupilCostsOneDownload) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  std::atomic<bool> stop{false};
  std::thread trickler;
  Fd held;
  const Case cases[] = {
      {"every digest poisoned",
       [&] {
         for (const auto& [path, content] : contents_) {
           std::string wrong = content;
           wrong[wrong.size() / 2] ^= 0x20;
           const std::string e = cache_ + digest(path);
           write_file(e, wrong);
           ASSERT_EQ(::lchown(e.c_str(), kHostile, kHostile), 0);
         }
       }},
      {"a fill growing a byte a second",
       [&] {
         held = hostile_fill(kLarge);
         if (!held.valid()) return;
         stop = false;
         trickler = std::thread([&, fd = held.get()] {
           const std::string& content = contents_.at(kLarge);
           // Bounded, so that a class that follows it to the end still ends.
           for (std::size_t k = 0; k < 60 && !stop; ++k) {
             (void)!::pwrite(fd, content.data() + k, 1, static_cast<off_t>(k));
             std::this_thread::sleep_for(std::chrono::seconds(1));
           }
         });
       }},
  };
  for (const auto& c : cases) {
    clear_cache();
    server_->reset();
    server_->set_rule("/files/linux/*", {.rate = kRate});
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result->total_part_count();
    c.prepare();
    if (result->total_part_count() != failures_before) return;
    const auto start = Clock::now();
    auto pupils = start_class(4);
    for (const auto& p : pupils) expect_like_a_run_alone(pupils_->wait(p.pid), p, c.name);
    const auto took = Clock::now() - start;
    std::cout << "[ " << c.name << ": the class in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms ]\n";
    stop = true;
    if (trickler.joinable()) trickler.join();
    held.reset();
    // One window of the floor, and the downloads.
    EXPECT_LT(took, 3 * sync::kFillStall) << c.name;
    for (const auto& [path, content] : contents_)
      EXPECT_EQ(requests_by_file()[path], 1u) << c.name << ": " << path;
    // The next day: the right bytes are found beside the wrong ones.
    server_->reset();
    auto next_day = start_class(4);
    for (const auto& p : next_day) expect_like_a_run_alone(pupils_->wait(p.pid), p, c.name);
    EXPECT_EQ(requests_by_file(), (std::map<std::string, std::size_t>{})) << c.name;
  }
}

// A share whose server has gone: a call on it never returns (an NFS hard mount, a cifs mount
// reconnecting for good), here the first on the cache's directory, a read of an entry, or a
// write of a fill. Each pupil still ends as a run alone would, within a bound of its own, from
// the service for what the cache no longer answers.
TEST_F(Class, AShareThatNoLongerAnswersHoldsNoRun) {
  struct Case {
    const char* name;
    bool primed;            // the cache has every entry when the pupil starts
    std::string path, call; // the call on the path that never returns
    std::size_t requests;   // files the pupil asks the service for
  };
  const Case cases[] = {
      // The run's first look at the cache never returns: all from the service.
      {"the cache's directory", false, cache_, "any:1", contents_.size()},
      // Every entry is there, but the large one's bytes never come: it and what follows come
      // from the service, and the entries before it from the cache.
      {"a read of an entry", true, cache_ + digest(kLarge), "read:1", 0},
      // The writer's copy of the large file never gets its bytes written: the run does not
      // wait for it, nor does its end.
      {"a write of a fill", false, cache_ + ".fill-" + digest(kLarge) + ".0", "write:1",
       contents_.size()},
  };
  // LeakSanitizer stops the process's threads with ptrace, which the injector already holds.
  std::vector<std::string> env;
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back("ASAN_OPTIONS=" + std::string(asan) + ":detect_leaks=0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_cache();
    if (c.primed) {
      auto first = start_class(1);
      expect_like_a_run_alone(pupils_->wait(first[0].pid), first[0], "priming");
    }
    server_->reset();
    auto pupils =
        start_class(1, "", {TALVIO_INJECT_PATH, "--path", c.path, "--stall", c.call, "--"}, env);
    const pid_t pid = pupils[0].pid;
    auto ended = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid != 0;
    };
    // Far more than the run alone and a few bounds of the share's and of the end's wait.
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!ended() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended()) {
      ADD_FAILURE() << "the run waits on the share";
      ::kill(pid, SIGKILL);
    }
    expect_like_a_run_alone(pupils_->wait(pid), pupils[0], c.name);
    const auto requests = requests_by_file();
    std::size_t n = 0;
    for (const auto& [path, count] : requests) n += count;
    if (c.primed) {
      // The large file and every file after it, once each; none before it.
      EXPECT_EQ(requests.count(kLarge) ? requests.at(kLarge) : 0, 1u);
      EXPECT_LT(n, contents_.size());
      for (const auto& [path, count] : requests) EXPECT_EQ(count, 1u) << path;
    } else {
      EXPECT_EQ(n, c.requests);
    }
  }
}

}  // namespace
}  // namespace talvio
