// The download phase against the development web service, as the stream runs it: stale files
// fetched, verified and written, the download events, the requests that fail, and a cancel
// at every wait for the network; each checked against what is on disk afterwards. What the
// phase's parts do with the bytes is in sync_receive_test and sync_store_test.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "core/fixed_settings.hpp"
#include "sync_fixture.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

class SyncDownload : public test::sync::SyncWithService {};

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

TEST_F(SyncDownload, OneEventPerPieceWithPhasePercentages) {
  Json files = {publish("big.bin", std::string(300, 'b')),
                publish("small.bin", std::string(100, 's'))};
  // Each piece is sent once the client has handed on the last, so none merge on the way
  // however busy the machine; the client hands each on as it comes.
  Rule pieces;
  pieces.chunk_size = 100;
  pieces.step = true;
  server_->set_rule("/files/*", pieces);

  std::vector<Ev> events;
  std::string text;
  {
    CaptureFd out(1);
    events = synchronise(files, [](const Ev& e) {
      if (e.kind == "Download") server_->step();
    });
    text = out.text();
  }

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

TEST_F(SyncDownload, FailedDownloadsWriteNothing) {
  struct Case {
    const char* name;
    std::function<Json()> prepare;  // returns the list
    std::string fatal;
    std::string cause = {};  // when set: the fatal text is followed by ": " and this cause
    // Of a large file cut short: the bytes received, kept under its digest for the next run.
    std::string kept_path = {}, kept = {};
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
      // Files larger than a block go to their temporary file as they arrive: a failure
      // must still leave no file under the final name and no temporary file, but for a file
      // cut short, whose bytes are kept.
      {"large file, content differs from the list",
       [] {
         std::string served(9 << 20, 's');
         publish("big/x.bin", served);
         served[5 << 20] = 't';
         return Json{entry("big/x.bin", served)};
       },
       "Failed when downloading the file"},
      {"large file, body shorter than listed",
       [] {
         const std::string listed(9 << 20, 'l');
         publish("big/short.bin", listed.substr(0, listed.size() - 1));
         return Json{entry("big/short.bin", listed)};
       },
       "Failed when downloading the file", "",
       "big/.talvio-resume-" + sha1_hex(std::string(9 << 20, 'l')),
       std::string((9 << 20) - 1, 'l')},
      {"large file, body longer than listed",
       [] {
         const std::string listed(9 << 20, 'l');
         publish("big/long.bin", listed + std::string(5 << 20, 'm'));
         return Json{entry("big/long.bin", listed)};
       },
       "Failed when downloading the file"},
      {"large file, connection dropped mid-body",
       [] {
         Rule drop;
         drop.drop_after = 6 << 20;
         server_->set_rule("/files/linux/big/cut.bin", drop);
         return Json{publish("big/cut.bin", std::string(9 << 20, 'c'))};
       },
       "Failed when downloading the file", "",
       "big/.talvio-resume-" + sha1_hex(std::string(9 << 20, 'c')), std::string(6 << 20, 'c')},
      {"no service",
       [] {
         auto f = fixed_settings();
         f.service_base_url = "https://127.0.0.1:1/";
         set_fixed_settings(f);
         return Json{publish("a.txt", "a")};
       },
       "Failed to send a request to https://127.0.0.1:1/files/linux/a.txt",
       curl_easy_strerror(CURLE_COULDNT_CONNECT)},  // its wording changes with libcurl's version
  };
  for (const auto& c : cases) {
    SetUp();
    write_file(sw("old.txt"), "unlisted; the clean phase must not be reached");
    Json files = c.prepare();
    auto before = snapshot(home.path());
    if (!c.kept_path.empty()) {
      before[".local/share/Talvio/big"] = "<dir>";
      before[".local/share/Talvio/" + c.kept_path] = c.kept;
    }
    const std::string fatal = fatal_of(files);
    if (c.cause.empty()) {
      EXPECT_EQ(fatal, c.fatal) << c.name;
    } else {
      EXPECT_EQ(fatal.substr(0, c.fatal.size() + 2), c.fatal + ": ") << c.name;
      EXPECT_NE(fatal.find(c.cause, c.fatal.size()), std::string::npos) << c.name << ": " << fatal;
    }
    EXPECT_TRUE(snapshot(home.path()) == before) << c.name;  // large contents: no listing
  }
}

// A body that runs on past the listed size has already failed: the transfer stops at the
// first piece too many instead of receiving the rest.
TEST_F(SyncDownload, BodyLongerThanListedStopsAtOnce) {
  publish("endless.bin", std::string(8 << 20, 'e'));
  Rule slow;
  slow.chunk_size = 16 * 1024;
  server_->set_rule("/files/linux/endless.bin", slow);
  auto stream = synchronise_files(Json{entry("endless.bin", "e")});
  std::size_t downloads = 0;
  std::string fatal;
  try {
    while (auto e = stream->next())
      if (std::holds_alternative<progress::Download>(*e)) ++downloads;
  } catch (const FatalError& e) {
    fatal = e.what();
  }
  EXPECT_EQ(fatal, "Failed when downloading the file");
  EXPECT_LE(downloads, 2u) << "pieces kept coming after the listed size was passed";
  EXPECT_FALSE(fs::exists(sw("endless.bin")));
}

TEST_F(SyncDownload, CertificatesThatCannotBeTrustedStopBeforeAnyTransfer) {
  struct Case {
    const char* name;
    std::string certificate_name;  // of the server answering
    bool trust_its_ca;             // false: trust another CA than the one that signed it
    std::string cause;             // libcurl's reason, after the fatal text
  };
  const std::vector<Case> cases = {
      {"signed by a CA the client does not trust", "", false, "SSL certificate problem"},
      {"trusted, but for another host", "wrong.example", true, "certificate subject name"},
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
    const std::string text = "Failed to send a request to " + other.base_url() + "files/linux/a.txt";
    const std::string fatal = fatal_of(files);
    EXPECT_EQ(fatal.substr(0, text.size() + 2), text + ": ") << c.name;
    EXPECT_NE(fatal.find(c.cause, text.size()), std::string::npos) << c.name << ": " << fatal;
    EXPECT_EQ(snapshot(home.path()), before) << c.name;
  }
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
