// The file list: what makes it invalid, and the request path of each file.
#include <gtest/gtest.h>

#include "core/fatal_error.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"
#include "sync/file_list.hpp"

namespace talvio {
namespace {

using namespace test::sync;

// Gives synchronise one malformed list after another and requires the same fatal stop from each,
// with the whole home directory left as it was. All cases share one tree and one snapshot, so a
// case that changed something would make the later ones fail too.
class SyncFileList : public test::sync::SoftwareDirTest {};

TEST_F(SyncFileList, MalformedListsStopBeforeAnythingChanges) {
  struct Case {
    const char* name;
    Json files;
  };
  // Most bad entries come after this valid one, so a run that acted on entries while still
  // validating the list would be exposed.
  const Json good = entry("a.txt", "alpha");
  const std::vector<Case> cases = {
      {"missing", Json()},
      {"not an array", Json{{"path", "a.txt"}}},
      {"empty", Json::array()},
      {"entry not an object", Json{good, "a.txt"}},
      {"no path", Json{good, {{"size", 1}, {"sha1", "00"}}}},
      {"path not a string", Json{good, {{"path", 5}, {"size", 1}, {"sha1", "00"}}}},
      {"absolute", Json{good, {{"path", "/etc/passwd"}, {"size", 1}, {"sha1", "00"}}}},
      {"leading dot-dot", Json{good, {{"path", "../x"}, {"size", 1}, {"sha1", "00"}}}},
      {"inner dot-dot", Json{good, {{"path", "a/../../x"}, {"size", 1}, {"sha1", "00"}}}},
      {"embedded NUL", Json{good, {{"path", std::string("a\0b", 3)}, {"size", 1}, {"sha1", "00"}}}},
      {"empty path", Json{good, {{"path", ""}, {"size", 0}, {"sha1", "00"}}}},
      {"the directory itself", Json{good, {{"path", "."}, {"size", 0}, {"sha1", "00"}}}},
      {"empty component", Json{good, {{"path", "a//b"}, {"size", 0}, {"sha1", "00"}}}},
      {"negative size", Json{good, {{"path", "b"}, {"size", -1}, {"sha1", "00"}}}},
      {"fractional size", Json{good, {{"path", "b"}, {"size", 1.5}, {"sha1", "00"}}}},
      {"size as text", Json{good, {{"path", "b"}, {"size", "1"}, {"sha1", "00"}}}},
      {"no sha1", Json{good, {{"path", "b"}, {"size", 1}}}},
      {"ten thousand stale entries, the last one hostile", [] {
         Json list = Json::array();
         for (int i = 0; i < 9999; ++i) list.push_back(entry("d/f" + std::to_string(i), "x"));
         list.push_back({{"path", "../escape"}, {"size", 1}, {"sha1", "00"}});
         return list;
       }()},
      {"ten thousand hostile entries", [] {
         // The length 3 keeps the NUL and the b after it, where a plain C string would end at "a".
         // The seven forms take turns through i % 7.
         const std::vector<std::string> forms = {"/tmp/x", "../x", "a/../../x", ".", "a//b",
                                                 std::string("a\0b", 3), ""};
         Json list = Json::array();
         for (std::size_t i = 0; i < 10000; ++i)
           list.push_back({{"path", forms[i % forms.size()]}, {"size", 1}, {"sha1", "00"}});
         return list;
       }()},
  };
  // This file matches the valid entry, so only junk.txt would give a clean phase something to
  // delete.
  put("a.txt", "alpha");
  put("junk.txt", "unlisted: the clean phase must not be reached");
  // The snapshot starts at the home directory, not at sw(), so that a file written through "../x"
  // shows up as well.
  const auto before = snapshot(home.path());
  for (const auto& c : cases) {
    try {
      synchronise(c.files);
      // This records a failure without throwing, so the snapshot below is still compared for this
      // case.
      ADD_FAILURE() << c.name << ": expected a fatal stop";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), "Invalid file list") << c.name;
      EXPECT_FALSE(e.detail().empty()) << c.name;
    }
    EXPECT_EQ(snapshot(home.path()), before) << c.name;
  }
}

}  // namespace
}  // namespace talvio
