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
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/fatal_error.hpp"
#include "core/fd.hpp"
#include "support/classroom.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"
#include "sync/shared_cache.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::DevServer;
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

class Class : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI")) FAIL() << "the classroom tests run as root in CI";
      GTEST_SKIP() << "several users need root";
    }
    pupils_ = std::make_unique<test::Classroom>(base_.path());
    payload_ = base_.path() + "/payload";
    files_ = Json::array({publish("bin/java", random_bytes(40000, 1)),
                          publish(kLarge, random_bytes(6 << 20, 2)),
                          publish("lib/jvm.cfg", "-server KNOWN\n"),
                          publish("lib/tzdb.dat", random_bytes(300000, 3)),
                          publish("app/talvio.jar", random_bytes(900000, 4)),
                          publish("conf/a.txt", "a")});
    server_ = std::make_unique<DevServer>(DevServer::Options{.payload_dir = payload_});
    pupils_->set_service(server_->base_url(), server_->ca_file());
    pupils_->set_files(files_);
    cache_ = make_cache(base_.path());

    // The lines of a run alone, without a cache, for every pupil to match.
    reference_home_ = pupils_->home_of(kFirstPupil - 1);
    PupilRun alone = pupils_->run(kFirstPupil - 1, reference_home_, "");
    ASSERT_EQ(alone.status, 0) << alone.output;
    reference_ = alone.output;
    reference_tree_ = snapshot(test::Classroom::software_dir(reference_home_));
    server_->reset();
    server_->set_rule("/files/linux/*", {.rate = kRate});
  }

  Json publish(const std::string& path, const std::string& content) {
    write_file(payload_ + "/" + path, content);
    contents_[path] = content;
    return entry(path, content);
  }

  static std::string make_cache(const std::string& under) {
    const std::string cache = under + "/cache/";
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms(01777));
    return cache;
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

  std::map<std::string, std::size_t> requests_by_file() {
    std::map<std::string, std::size_t> n;
    const std::string prefix = "/files/linux/";
    for (const auto& r : server_->requests())
      if (r.path.rfind(prefix, 0) == 0) ++n[r.path.substr(prefix.size())];
    return n;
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
  std::unique_ptr<DevServer> server_;
  std::string payload_, cache_, reference_, reference_home_;
  std::map<std::string, std::string> contents_, reference_tree_;
  Json files_;
};

// The class together, and a filler that dies or stops half-way through the large file.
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
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(cache_)) fs::remove_all(e.path());
    server_->reset();
    server_->set_rule("/files/linux/*", {.rate = kRate});
    auto pupils = start_class(c.pupils);
    pid_t struck = 0;
    if (c.signal) {
      const uid_t filler = wait_for_fill(kLarge, contents_.at(kLarge).size() / 2);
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
  }
}

// Another user holds fills it never makes: locks on the first name of every file's fill, one
// of them on the wrong bytes. The pupil waits once for the stall bound, never again for that
// user, never takes the wrong bytes, and ends like a run alone.
TEST_F(Class, AUserWhoHoldsEveryLockCostsOneStall) {
  std::map<std::string, Fd> held;
  for (const auto& [path, content] : contents_) {
    const std::string fill = cache_ + ".fill-" + digest(path) + ".0";
    Fd fd(::open(fill.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid()) << errno_text(errno);
    ASSERT_EQ(::fchown(fd.get(), kHostile, kHostile), 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0) << errno_text(errno);
    held[path] = std::move(fd);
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

}  // namespace
}  // namespace talvio
