// The synchronisation against the development web service: stale files fetched, verified
// and written, the download events, and every way a download can go wrong, each checked
// against what is on disk afterwards.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "../unit/sync/sync_support.hpp"
#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "service/http_client.hpp"
#include "storage/dirs.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::CaptureFd;
using test::DevServer;
using test::read_file;
using test::Rule;
using test::write_file;
using test::sync::entry;
using test::sync::Ev;
using test::sync::mode_of;
using test::sync::snapshot;
using test::sync::synchronise;

// Without CAP_DAC_OVERRIDE even root is refused a read-only file, as a user would be.
// Capabilities belong to the thread, and the stream runs on this one.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset");
  }
  ~WithoutDacOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

class SyncDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    payload_ = std::make_unique<test::TempDir>();
    DevServer::Options options;
    options.payload_dir = payload_->path();
    server_ = std::make_unique<DevServer>(options);
  }
  static void TearDownTestSuite() {
    server_.reset();
    payload_.reset();
  }

  void SetUp() override {
    server_->reset();
    for (const auto& item : fs::directory_iterator(payload_->path())) fs::remove_all(item);
    fs::remove_all(home.software_dir());
    create_directories();
    init_clients(Settings{});
  }

  // Puts a file on the service and returns its list entry.
  static Json publish(const std::string& path, const std::string& content) {
    write_file(payload_->path() + "/" + path, content);
    return entry(path, content);
  }
  std::string sw(const std::string& rel = "") const { return home.software_dir() + rel; }
  static std::size_t file_requests() {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.method == "GET" && r.path.rfind("/files/linux/", 0) == 0) ++n;
    return n;
  }
  static std::string fatal_of(const Json& files) {
    try {
      synchronise(files);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no fatal stop";
  }

  static std::unique_ptr<test::TempDir> payload_;
  static std::unique_ptr<DevServer> server_;
  test::TempHome home;
  test::UseDevServer use{*server_};
};

std::unique_ptr<test::TempDir> SyncDownload::payload_;
std::unique_ptr<DevServer> SyncDownload::server_;

TEST_F(SyncDownload, StaleFilesAreFetchedVerifiedAndWritten) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> on_disk;  // none: missing
    bool upper_case_digest = false;
  };
  const std::vector<Case> cases = {
      {"missing", "a.txt", std::nullopt},
      {"same length, other content", "b.txt", "HELLO"},
      {"other length", "c.txt", "hello, world"},
      {"blank and accents in the name", "dir/a b é#?.txt", std::nullopt},
      {"upper-case digest", "d.txt", "hello", true},
  };
  for (const auto& c : cases) {
    SetUp();
    Json e = publish(c.path, "hello");
    if (c.upper_case_digest)
      e["sha1"] = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
      }(e["sha1"].get<std::string>());
    if (c.on_disk) write_file(sw(c.path), *c.on_disk);

    auto events = synchronise(Json{e});
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), Ev{"Finish"}) << c.name;
    EXPECT_EQ(read_file(sw(c.path)), "hello") << c.name;
    EXPECT_EQ(mode_of(sw(c.path)), 0755u) << c.name;
    EXPECT_EQ(file_requests(), 1u) << c.name;

    // The next run finds it up to date, except that an upper-case digest never matches.
    server_->reset();
    synchronise(Json{e});
    EXPECT_EQ(file_requests(), c.upper_case_digest ? 1u : 0u) << c.name;
    EXPECT_EQ(snapshot(sw()).size(), c.path.find('/') == std::string::npos ? 1u : 2u)
        << c.name << ": no temporary file left behind";
  }
}

TEST_F(SyncDownload, DuplicatePathsInTheList) {
  // The same file listed twice is fetched for each listing and ends whole; two listings that
  // disagree cannot both match what is served, so the run stops before writing either.
  struct Case {
    const char* name;
    std::string first, second;  // listed contents; "same" is served
    bool finishes;
  };
  const std::vector<Case> cases = {
      {"same content twice", "same", "same", true},
      {"two different contents", "other", "same", false},
  };
  for (const auto& c : cases) {
    SetUp();
    publish("dir/dup.txt", "same");
    Json files{entry("dir/dup.txt", c.first), entry("dir/dup.txt", c.second)};
    const auto before = snapshot(home.path());
    if (c.finishes) {
      auto events = synchronise(files);
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back(), Ev{"Finish"}) << c.name;
      EXPECT_EQ(file_requests(), 2u) << c.name;
      EXPECT_EQ(snapshot(sw()), (std::map<std::string, std::string>{
                                    {"dir", "<dir>"}, {"dir/dup.txt", "same"}}))
          << c.name;
      server_->reset();
      synchronise(files);
      EXPECT_EQ(file_requests(), 0u) << c.name << ": up to date on the next run";
    } else {
      EXPECT_EQ(fatal_of(files), "Failed when downloading the file") << c.name;
      EXPECT_EQ(snapshot(home.path()), before) << c.name;
    }
  }
}

// Files from a megabyte on are hashed while they arrive, on a thread of the stream's own.
TEST_F(SyncDownload, LargeFilesAreVerifiedWhileTheyArrive) {
  auto large = [](std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4099 + seed) & 0xff);
    return s;
  };
  struct Case {
    const char* name;
    std::function<Json()> prepare;  // returns the list
    std::string fatal;              // empty: the run finishes
  };
  const std::vector<Case> cases = {
      {"large, small, large",
       [&] {
         return Json{publish("a.bin", large(3 << 20, 1)), publish("small.txt", "small"),
                     publish("b.bin", large((2 << 20) + 1, 2))};
       },
       ""},
      {"one byte changed in the middle",
       [&] {
         std::string served = large(3 << 20, 3), listed = served;
         listed[listed.size() / 2] ^= 1;
         publish("c.bin", served);
         return Json{entry("c.bin", listed)};
       },
       "Failed when downloading the file"},
      {"connection dropped after a megabyte and a half",
       [&] {
         Rule drop;
         drop.drop_after = (3 << 20) / 2;
         server_->set_rule("/files/linux/d.bin", drop);
         return Json{publish("d.bin", large(3 << 20, 4))};
       },
       "Failed when downloading the file"},
  };
  for (const auto& c : cases) {
    SetUp();
    Json files = c.prepare();
    const auto before = snapshot(home.path());
    if (c.fatal.empty()) {
      auto events = synchronise(files);
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back(), Ev{"Finish"}) << c.name;
      for (const auto& f : files)
        EXPECT_EQ(test::sync::sha1_hex(read_file(sw(f["path"].get<std::string>()))), f["sha1"])
            << c.name;
    } else {
      EXPECT_EQ(fatal_of(files), c.fatal) << c.name;
      EXPECT_EQ(snapshot(home.path()), before) << c.name;
    }
  }

  // Cancelled in the middle of a large file: the stream ends and goes away cleanly.
  SetUp();
  Rule slow;
  slow.chunk_size = 1 << 20;
  slow.pause_ms = 120000;
  server_->set_rule("/files/linux/e.bin", slow);
  auto stream = synchronise_files(Json{publish("e.bin", large(3 << 20, 5))});
  Ev last;
  for (int k = 0; k < 100 && !(last.kind == "Download" && last.percentage > 0); ++k)
    last = test::sync::flatten(*stream->next());
  ASSERT_GT(last.percentage, 0.0f);
  stream->cancel();
  EXPECT_FALSE(stream->next().has_value());
  stream.reset();
  EXPECT_FALSE(fs::exists(sw("e.bin")));
  server_->reset();
}

TEST_F(SyncDownload, OneEventPerPieceWithPhasePercentages) {
  Json files = {publish("big.bin", std::string(300, 'b')),
                publish("small.bin", std::string(100, 's'))};
  // A pause between pieces keeps them apart on the way; the client hands each on as it comes.
  Rule pieces;
  pieces.chunk_size = 100;
  pieces.pause_ms = 200;
  server_->set_rule("/files/*", pieces);

  CaptureFd out(1);
  auto events = synchronise(files);
  const std::string text = out.text();

  std::vector<Ev> downloads;
  for (const auto& e : events)
    if (e.kind == "Download") downloads.push_back(e);
  std::vector<Ev> want{{"Download", 0, "big.bin", 1, 2},    {"Download", 25, "big.bin", 1, 2},
                       {"Download", 50, "big.bin", 1, 2},   {"Download", 75, "big.bin", 1, 2},
                       {"Download", 75, "small.bin", 2, 2}, {"Download", 100, "small.bin", 2, 2}};
  EXPECT_EQ(downloads, want);
  EXPECT_EQ(events.back(), Ev{"Finish"});

  const std::string order = "[  1/2] Downloading big.bin...\n          Downloaded to " +
                            sw("big.bin") + "\n[  2/2] Downloading small.bin...\n" +
                            "          Downloaded to " + sw("small.bin") + "\n";
  EXPECT_NE(text.find(order), std::string::npos) << text;
  EXPECT_EQ(read_file(sw("big.bin")), std::string(300, 'b'));
  EXPECT_EQ(read_file(sw("small.bin")), std::string(100, 's'));
}

TEST_F(SyncDownload, EmptyStaleFilesGiveNotANumber) {
  Json files = {publish("e1", ""), publish("e2", "")};
  auto events = synchronise(files);
  std::vector<Ev> downloads;
  for (const auto& e : events)
    if (e.kind == "Download") downloads.push_back(e);
  // The phase's first event is 0 by rule; after that 0 bytes of 0 is not a number.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0], (Ev{"Download", 0, "e1", 1, 2}));
  EXPECT_TRUE(std::isnan(downloads[1].percentage));
  EXPECT_EQ(downloads[1].file, "e2");
  for (const char* f : {"e1", "e2"}) {
    EXPECT_EQ(read_file(sw(f)), "");
    EXPECT_EQ(mode_of(sw(f)), 0755u);
  }
}

TEST_F(SyncDownload, NestedDirectoriesAreCreated) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto events = synchronise(Json{publish("one/two/three.txt", "deep")});
  EXPECT_EQ(events.back(), Ev{"Finish"});
  EXPECT_EQ(read_file(sw("one/two/three.txt")), "deep");
  EXPECT_EQ(mode_of(sw("one/two/three.txt")), 0755u);
  EXPECT_EQ(mode_of(sw("one")), 0777u & ~mask);
  EXPECT_EQ(mode_of(sw("one/two")), 0777u & ~mask);
}

TEST_F(SyncDownload, FailedDownloadsWriteNothing) {
  struct Case {
    const char* name;
    std::function<Json()> prepare;  // returns the list
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"404 error page",
       [] { return Json{entry("gone.bin", "content")}; },
       "Failed when downloading the file"},
      {"content differs from the list",
       [] {
         publish("x.bin", "served");
         return Json{entry("x.bin", "listed")};
       },
       "Failed when downloading the file"},
      {"body longer than listed",
       [] {
         publish("long.bin", "listed and then some");
         return Json{entry("long.bin", "listed")};
       },
       "Failed when downloading the file"},
      {"body shorter than listed",
       [] {
         publish("short.bin", "list");
         return Json{entry("short.bin", "listed")};
       },
       "Failed when downloading the file"},
      {"connection dropped mid-body",
       [] {
         Rule drop;
         drop.drop_after = 100;
         server_->set_rule("/files/linux/cut.bin", drop);
         return Json{publish("cut.bin", std::string(300, 'c'))};
       },
       "Failed when downloading the file"},
      {"no service",
       [] {
         auto f = fixed_settings();
         f.service_base_url = "https://127.0.0.1:1/";
         set_fixed_settings(f);
         return Json{publish("a.txt", "a")};
       },
       "Failed to send a request to https://127.0.0.1:1/files/linux/a.txt"},
  };
  for (const auto& c : cases) {
    SetUp();
    write_file(sw("old.txt"), "unlisted; the clean phase must not be reached");
    Json files = c.prepare();
    const auto before = snapshot(home.path());
    EXPECT_EQ(fatal_of(files), c.fatal) << c.name;
    EXPECT_EQ(snapshot(home.path()), before) << c.name;
  }
}

TEST_F(SyncDownload, CertificatesThatCannotBeTrustedStopBeforeAnyTransfer) {
  struct Case {
    const char* name;
    std::string certificate_name;  // of the server answering
    bool trust_its_ca;             // false: trust another CA than the one that signed it
  };
  const std::vector<Case> cases = {
      {"signed by a CA the client does not trust", "", false},
      {"trusted, but for another host", "wrong.example", true},
  };
  for (const auto& c : cases) {
    SetUp();
    write_file(sw("old.txt"), "unlisted; the clean phase must not be reached");
    Json files{publish("a.txt", "a")};
    DevServer::Options options;
    options.payload_dir = payload_->path();
    options.certificate_name = c.certificate_name;
    DevServer other(options);
    test::UseDevServer use_other(other);
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", c.trust_its_ca ? other.ca_file() : server_->ca_file());
    init_clients(Settings{});
    const auto before = snapshot(home.path());
    EXPECT_EQ(fatal_of(files), "Failed to send a request to " + other.base_url() + "files/linux/a.txt")
        << c.name;
    EXPECT_EQ(snapshot(home.path()), before) << c.name;
  }
}

TEST_F(SyncDownload, FileThatCannotBeReplacedStops) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"read-only stale file",
       [](const std::string& p) {
         write_file(p, "stale");
         fs::permissions(p, fs::perms(0444));
       },
       "Failed to create file: " + errno_text(EACCES)},
      {"a directory in the way",
       [](const std::string& p) { fs::create_directories(p + "/inner"); },
       "Failed to create file: " + errno_text(EISDIR)},
      {"a file where a parent directory goes",
       [](const std::string& p) { write_file(fs::path(p).parent_path().string(), "file"); },
       "Failed to create parent directories: " + errno_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SetUp();
    Json e = publish("sub/target.txt", "fresh content");
    c.prepare(sw("sub/target.txt"));
    const auto before = snapshot(home.path());
    std::string fatal;
    {
      WithoutDacOverride as_a_user;
      fatal = fatal_of(Json{e});
    }
    EXPECT_EQ(fatal, c.fatal) << c.name;
    EXPECT_EQ(snapshot(home.path()), before) << c.name << ": something was written";
  }
}

TEST_F(SyncDownload, LengthIsComparedBeforeTheDigest) {
  // A directory at the listed path: reading it for a digest fails, so which error comes
  // shows whether the digest was attempted.
  fs::create_directories(sw("thing"));
  struct stat st {};
  ASSERT_EQ(::stat(sw("thing").c_str(), &st), 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  publish("thing", std::string(static_cast<std::size_t>(size + 1), 't'));
  Json other_length = entry("thing", std::string(static_cast<std::size_t>(size + 1), 't'));
  EXPECT_EQ(fatal_of(Json{other_length}), "Failed to create file: " + errno_text(EISDIR));

  Json same_length = Json{{"path", "thing"}, {"size", size}, {"sha1", std::string(40, '0')}};
  EXPECT_EQ(fatal_of(Json{same_length}),
            "Failed to read the file " + sw("thing") + ": " + errno_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(sw("thing")));
  EXPECT_TRUE(fs::is_empty(sw("thing")));
}

TEST_F(SyncDownload, LinksInsideTheSoftwareDirectoryAreNeverWrittenThrough) {
  test::TempDir outside;
  write_file(outside.path() + "/sentinel.txt", "keep me");
  fs::create_directory_symlink(outside.path(), sw("linkdir"));
  fs::create_symlink(outside.path() + "/sentinel.txt", sw("linkfile"));

  // A parent that is a link: refused before anything is written.
  EXPECT_EQ(fatal_of(Json{publish("linkdir/sentinel.txt", "overwritten")}),
            "Failed to create parent directories: " + errno_text(ENOTDIR));
  EXPECT_EQ(read_file(outside.path() + "/sentinel.txt"), "keep me");

  // The file itself a link: the link is replaced by the file, its target left alone.
  SetUp();
  fs::remove(sw("linkdir"));
  auto events = synchronise(Json{publish("linkfile", "fresh")});
  EXPECT_EQ(events.back(), Ev{"Finish"});
  EXPECT_FALSE(fs::is_symlink(sw("linkfile")));
  EXPECT_EQ(read_file(sw("linkfile")), "fresh");
  EXPECT_EQ(read_file(outside.path() + "/sentinel.txt"), "keep me");
}

TEST_F(SyncDownload, CancelAbortsATransferUnderWay) {
  Rule slow;
  slow.chunk_size = 100;
  slow.pause_ms = 120000;
  server_->set_rule("/files/linux/slow.bin", slow);
  auto stream = synchronise_files(Json{publish("slow.bin", std::string(300, 's'))});

  // Started, then the first Download (0 %), then the first piece (33 %).
  std::vector<Ev> seen;
  for (int k = 0; k < 3; ++k) seen.push_back(test::sync::flatten(*stream->next()));
  ASSERT_EQ(seen.back(), (Ev{"Download", 33.3333359f, "slow.bin", 1, 1}));

  // The next piece is two minutes away; cancel must end the wait long before.
  auto blocked = std::async(std::launch::async, [&] { return stream->next(); });
  stream->cancel();
  const bool ended = blocked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) server_->reset();  // release the request so the test can end
  ASSERT_TRUE(ended) << "next() still blocked after cancel()";
  EXPECT_FALSE(blocked.get().has_value());
  EXPECT_FALSE(fs::exists(sw("slow.bin")));
  server_->reset();
}

TEST_F(SyncDownload, CancelAbortsARequestStillWaitingForItsAnswer) {
  Rule hang;
  hang.hang = true;
  server_->set_rule("/files/linux/never.bin", hang);
  auto stream = synchronise_files(Json{publish("never.bin", "never sent")});
  ASSERT_EQ(test::sync::flatten(*stream->next()), Ev{"Started"});

  // The step that sends the request blocks until the head arrives, which never happens.
  auto blocked = std::async(std::launch::async, [&] { return stream->next(); });
  auto asked = [&] {
    for (const auto& r : server_->requests())
      if (r.path == "/files/linux/never.bin") return true;
    return false;
  };
  for (int k = 0; k < 300 && !asked(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(asked());
  stream->cancel();
  const bool ended = blocked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) server_->reset();
  ASSERT_TRUE(ended) << "next() still blocked after cancel()";
  EXPECT_FALSE(blocked.get().has_value());
  EXPECT_FALSE(fs::exists(sw("never.bin")));
  server_->reset();
}

}  // namespace
}  // namespace talvio
