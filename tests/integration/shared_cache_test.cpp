// The machine-wide cache of file contents, as two pupils of one classroom computer meet it:
// two real users (uids) run the synchronisation one after the other, each in a home of its
// own, against the development service. The first fills the cache; the second takes every
// file from it and asks the service for none. Whatever a user may have put into the cache
// (a poisoned or cut entry, a link, a FIFO, an entry rewritten while it is read) and however
// the cache directory fails (read-only, missing, full), the second user ends with the right
// tree and the same diagnostic lines. Runs as root, as CI does: it needs setpriv and a mount.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/fatal_error.hpp"
#include "support/classroom.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"


namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::DevServer;
using namespace test::sync;

constexpr uid_t kFirstPupil = 61001, kSecondPupil = 61002;

using test::PupilRun;

class SharedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI")) FAIL() << "the shared cache tests run as root in CI";
      GTEST_SKIP() << "two users need root";
    }
    pupils_ = std::make_unique<test::Classroom>(base_.path());
    payload_ = base_.path() + "/payload";
    files_ = Json::array({publish("bin/java", random_bytes(3000, 1)),
                          publish("lib/modules", random_bytes(6 << 20, 2)),
                          publish("conf/a.txt", "a")});
    server_ = std::make_unique<DevServer>(DevServer::Options{.payload_dir = payload_});
    pupils_->set_service(server_->base_url(), server_->ca_file());
    pupils_->set_files(files_);
    cache_ = base_.path() + "/cache/";
    fs::create_directories(cache_);
    fs::permissions(cache_, fs::perms(01777));
  }

  Json publish(const std::string& path, const std::string& content) {
    write_file(payload_ + "/" + path, content);
    contents_[path] = content;
    return entry(path, content);
  }

  std::string home_of(uid_t uid, const std::string&) { return pupils_->home_of(uid); }
  std::string software_dir(const std::string& home) { return test::Classroom::software_dir(home); }
  PupilRun run_as(uid_t uid, const std::string& home, const std::string& cache) {
    return pupils_->run(uid, home, cache);
  }

  std::size_t file_requests() {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.path.rfind("/files/", 0) == 0) ++n;
    return n;
  }

  // The first pupil's run, which fills the cache.
  void first_pupil_fills_the_cache() {
    const std::string home = home_of(kFirstPupil, "first");
    PupilRun first = run_as(kFirstPupil, home, cache_);
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(file_requests(), 3u);
    reference_ = first.output;
    reference_home_ = home;
    first_tree_ = snapshot(software_dir(home));
  }

  // Checks a second pupil's run: status, tree, lines (the check and download lines exactly,
  // the clean lines as a set, since a directory listing has no fixed order).
  void expect_like_the_first(const PupilRun& r, const std::string& home, const std::string& what) {
    ASSERT_EQ(r.status, 0) << what << "\n" << r.output;
    EXPECT_EQ(snapshot(software_dir(home)), first_tree_) << what;
    const auto want = test::run_lines(reference_, reference_home_);
    const auto got = test::run_lines(r.output, home);
    EXPECT_EQ(got.first, want.first) << what;
    EXPECT_EQ(got.second, want.second) << what;
  }

  std::string entry_path(const std::string& listed) {
    return cache_ + sha1_hex(contents_.at(listed));
  }

  test::TempDir base_;
  std::unique_ptr<test::Classroom> pupils_;
  std::string payload_, cache_, reference_, reference_home_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> first_tree_;
  Json files_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(SharedCache, TheSecondPupilAsksTheServiceForNoFile) {
  first_pupil_fills_the_cache();
  // Every file is in the cache, readable by all whatever the first pupil's mask, and the
  // cache holds nothing else.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cache_)) {
    names.insert(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
    EXPECT_EQ(st.st_mode & 07777, 0644u) << e.path();
    EXPECT_EQ(st.st_uid, kFirstPupil) << e.path();
  }
  std::set<std::string> want;
  for (const auto& [path, content] : contents_) want.insert(sha1_hex(content));
  EXPECT_EQ(names, want);

  server_->reset();
  const std::string home = home_of(kSecondPupil, "second");
  PupilRun second = run_as(kSecondPupil, home, cache_);
  EXPECT_EQ(file_requests(), 0u) << "the second pupil fetched files the cache had";
  expect_like_the_first(second, home, "from the cache");
}

TEST_F(SharedCache, NothingInTheCacheIsTrusted) {
  first_pupil_fills_the_cache();
  const std::string modules = contents_.at("lib/modules");
  struct Case {
    const char* name;
    std::function<void(const std::string& entry)> prepare;  // the entry of lib/modules
    bool entry_kept = true;  // another user's entry is left as it is
    // Files asked for: lib/modules, and after wrong bytes read under a digest, its owner's
    // entries of the files listed after it, passed over for the rest of the run.
    std::size_t requests = 1;
  };
  auto as_first_pupil = [](const std::string& path) {
    if (::lchown(path.c_str(), kFirstPupil, kFirstPupil) != 0) ADD_FAILURE() << "lchown";
  };
  const std::vector<Case> cases = {
      {"a poisoned entry of the right size",
       [&](const std::string& e) {
         std::string poisoned = modules;
         poisoned[modules.size() / 2] ^= 0x5a;
         write_file(e, poisoned);
         as_first_pupil(e);
       },
       true, 2},
      {"a truncated entry",
       [&](const std::string& e) {
         write_file(e, modules.substr(0, modules.size() / 3));
         as_first_pupil(e);
       }},
      {"a link to a file of the right content",
       [&](const std::string& e) {
         write_file(base_.path() + "/elsewhere", modules);
         fs::create_symlink(base_.path() + "/elsewhere", e);
         as_first_pupil(e);
       }},
      {"a FIFO",
       [&](const std::string& e) {
         ASSERT_EQ(::mkfifo(e.c_str(), 0666), 0);
         as_first_pupil(e);
       }},
      {"a directory",
       [&](const std::string& e) {
         fs::create_directory(e);
         as_first_pupil(e);
       }},
  };
  for (const auto& c : cases) {
    const std::string e = entry_path("lib/modules");
    for (const char* other : {"", ".1", ".2", ".3"}) fs::remove_all(e + other);
    c.prepare(e);
    struct stat before {};
    ASSERT_EQ(::lstat(e.c_str(), &before), 0) << c.name;
    const std::string kept = fs::is_regular_file(fs::symlink_status(e)) ? read_file(e) : "";
    server_->reset();
    const std::string home = home_of(kSecondPupil, "second");
    PupilRun second = run_as(kSecondPupil, home, cache_);
    expect_like_the_first(second, home, c.name);
    std::size_t modules_requests = 0;
    for (const auto& r : server_->requests()) modules_requests += r.path == "/files/linux/lib/modules";
    EXPECT_EQ(modules_requests, 1u) << c.name << ": the bad entry was not replaced by a download";
    EXPECT_EQ(file_requests(), c.requests) << c.name << ": the good entries were not used";
    // The other user's entry is neither modified nor deleted.
    struct stat after {};
    ASSERT_EQ(::lstat(e.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_uid, kFirstPupil) << c.name;
    if (!kept.empty()) {
      EXPECT_TRUE(read_file(e) == kept) << c.name;
    }
    // The right bytes went beside it, under the next name, where later runs find them.
    struct stat beside {};
    ASSERT_EQ(::lstat((e + ".1").c_str(), &beside), 0) << c.name;
    EXPECT_EQ(beside.st_uid, kSecondPupil) << c.name;
    EXPECT_TRUE(read_file(e + ".1") == modules) << c.name;
    server_->reset();
    const std::string later = home_of(kSecondPupil, "later");
    expect_like_the_first(run_as(kSecondPupil, later, cache_), later, c.name);
    EXPECT_EQ(file_requests(), 0u) << c.name << ": a later run did not find the right bytes";
  }
}

// Rewritten in place, again and again, while the second pupil reads it: whatever was read,
// the installed file is the listed one.
TEST_F(SharedCache, AnEntryRewrittenWhileItIsReadEndsInTheRightFile) {
  first_pupil_fills_the_cache();
  const std::string modules = contents_.at("lib/modules");
  const std::string e = entry_path("lib/modules");
  std::atomic<bool> stop{false};
  std::thread rewriter([&] {
    std::string poisoned = modules;
    poisoned[modules.size() - 10] ^= 1;
    for (unsigned k = 0; !stop; ++k) {
      const std::string& content = k % 2 ? poisoned : modules;
      int fd = ::open(e.c_str(), O_WRONLY);
      if (fd < 0) break;
      (void)!::pwrite(fd, content.data() + modules.size() - 4096, 4096,
                      static_cast<off_t>(modules.size() - 4096));
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string home = home_of(kSecondPupil, "second");
    PupilRun second = run_as(kSecondPupil, home, cache_);
    expect_like_the_first(second, home, "attempt " + std::to_string(attempt));
  }
  stop = true;
  rewriter.join();
}

// The cache directory fails: read-only for this user, missing, or full. The run is the same
// as without a cache, and nothing of it lingers.
TEST_F(SharedCache, ACacheThatFailsIsNoReasonToFail) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> undo;
    std::size_t second_requests;  // files the second pupil asks the service for
  };
  const std::string mount_point = cache_;
  const std::vector<Case> cases = {
      {"read-only", [&] { fs::permissions(cache_, fs::perms(0555)); },
       [&] { fs::permissions(cache_, fs::perms(01777)); }, 3},
      {"missing", [&] { fs::remove_all(cache_); },
       [&] {
         fs::create_directories(cache_);
         fs::permissions(cache_, fs::perms(01777));
       },
       3},
      // Room for the small files only: the large one is the second pupil's only request.
      {"full",
       [&] {
         ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m,mode=1777"), 0)
             << errno_text(errno);
       },
       [&] { ::umount2(mount_point.c_str(), MNT_DETACH); }, 1},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(cache_)) fs::remove_all(e.path());
    c.prepare();
    if (HasFatalFailure()) return;
    for (uid_t uid : {kFirstPupil, kSecondPupil}) {
      server_->reset();
      const std::string home = home_of(uid, "pupil" + std::to_string(uid));
      PupilRun r = run_as(uid, home, cache_);
      if (reference_.empty()) {
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.output;
        reference_ = r.output;
        reference_home_ = home;
        first_tree_ = snapshot(software_dir(home));
      }
      expect_like_the_first(r, home, c.name);
      EXPECT_EQ(file_requests(), uid == kFirstPupil ? 3u : c.second_requests) << c.name;
    }
    if (fs::exists(cache_)) {
      for (const auto& e : fs::directory_iterator(cache_))
        EXPECT_EQ(e.path().filename().string().rfind(".fill-", 0), std::string::npos)
            << c.name << ": a temporary file was left in the cache";
    }
    c.undo();
  }
}

}  // namespace
}  // namespace talvio
