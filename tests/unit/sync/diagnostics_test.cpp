// The numbered lines of the synchronisation on standard output.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/env.hpp"
#include "support/sync_support.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

// Puts empty files in place, lists them with matching content, and captures fd 1 during the run to
// look for sample progress lines.
class SyncDiagnostics : public test::sync::SoftwareDirTest {};

TEST_F(SyncDiagnostics, NumberColumnIsAtLeastThreeWide) {
  struct Case {
    std::size_t entries;
    std::vector<std::string> lines;
  };
  // The position is padded to three characters, whatever the width of the total: 7 of 120 and 1 of
  // 2000 both get two spaces, and 1234 simply runs wider. Cleaning counts 2001 for 2000 files, as
  // its walk includes the directory itself.
  const std::vector<Case> cases = {
      {120, {"[  7/120] Checking ", "[ 42/120] Checking ", "[120/120] Checking "}},
      {2000, {"[  1/2000] Checking ", "[1234/2000] Checking ", "[  1/2001] Cleaning "}},
  };
  for (const auto& c : cases) {
    fs::remove_all(sw());
    fs::create_directories(sw());
    Json files = Json::array();
    for (std::size_t i = 0; i < c.entries; ++i) {
      put("f" + std::to_string(i), "");
      files.push_back(entry("f" + std::to_string(i), ""));
    }
    CaptureFd out(1);
    auto events = synchronise(files);
    const std::string text = out.text();
    EXPECT_EQ(events.back(), Ev{"Finish"});
    for (const auto& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << c.entries << " entries: " << line;
  }
}

}  // namespace
}  // namespace talvio
