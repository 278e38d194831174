// Receiving files from the development web service: large ones hashed while they arrive,
// changed or cut short ones refused before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sync_fixture.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

class SyncReceiveFromService : public test::sync::SyncWithService {};

// Files from a megabyte on are hashed while they arrive, on a thread of the stream's own.
TEST_F(SyncReceiveFromService, LargeFilesAreVerifiedWhileTheyArrive) {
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
        EXPECT_EQ(test::sync::sha1_hex(read_file(sw(f["path"].get<std::string>()))),
                  f["sha1"].get<std::string>())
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

}  // namespace
}  // namespace talvio
