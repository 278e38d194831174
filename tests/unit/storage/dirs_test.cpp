/*
 * Checks how the configuration and data directories are derived from HOME and the XDG variables,
 * and what create_directories() makes, leaves alone or stops on. The path tests set the
 * environment and compare strings, catching FatalError in the test process itself. The creation
 * tests work on real temporary directories under a fixed umask. Those that expect a fatal stop
 * prepare the directories first and then run the call in a child process through expect_fatal,
 * which compares exit status and error output. The failure cases also pin the order of creation:
 * data directory, configuration directory, settings file.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/fatal_error.hpp"
#include "in_child.hpp"
#include "storage/dirs.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A fatal stop in a child process, which first gives up root when `unprivileged`.
void expect_fatal(const std::function<void()>& body, bool unprivileged, const std::string& report) {
  // Status 1 is what expect_in_child exits with on a FatalError, and `report` is a regular
  // expression matched against the child's error output.
  test::expect_in_child(
      [&] {
        // Has to come before the body. Root cannot be regained after setuid, which is why this
        // happens in the child and not in the test process.
        if (unprivileged) test::become_unprivileged();
        body();
      },
      1, report);
}

// Looks up the real user id and gives an empty string when there is no entry or no home in it.
std::string user_database_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

struct PathCase {
  const char* name;
  // nullopt removes the variable, while "" sets it to an empty value; the rows cover both.
  std::optional<std::string> home, config, data;
  std::string main_dir, software_dir;  // "~" stands for the user database's home
};

TEST(Paths, FollowTheEnvironmentRules) {
  // A trailing slash on HOME is not doubled, but an absolute XDG value is kept as written:
  // "/data/" gives "/data//Talvio/".
  const PathCase cases[] = {
      {"defaults", "/home/ana", std::nullopt, std::nullopt, "/home/ana/.config/Talvio/",
       "/home/ana/.local/share/Talvio/"},
      {"home ending with a slash", "/home/ana/", std::nullopt, std::nullopt,
       "/home/ana/.config/Talvio/", "/home/ana/.local/share/Talvio/"},
      {"relative XDG values ignored", "/home/ana", "cfg", "data", "/home/ana/.config/Talvio/",
       "/home/ana/.local/share/Talvio/"},
      {"empty XDG values ignored", "/home/ana", "", "", "/home/ana/.config/Talvio/",
       "/home/ana/.local/share/Talvio/"},
      {"absolute XDG used unchanged", "/home/ana", "/cfg", "/data/", "/cfg/Talvio/",
       "/data//Talvio/"},
      {"absolute XDG needs no home", "", "/cfg/", "/data", "/cfg//Talvio/", "/data/Talvio/"},
      {"empty HOME uses the user database", "", std::nullopt, std::nullopt, "~/.config/Talvio/",
       "~/.local/share/Talvio/"},
      {"unset HOME uses the user database", std::nullopt, std::nullopt, std::nullopt,
       "~/.config/Talvio/", "~/.local/share/Talvio/"},
  };
  std::string db_home = user_database_home();
  ASSERT_FALSE(db_home.empty()) << "this user has no entry in the user database";
  // Ends the home in one slash, since expand drops both characters of "~/". With "/home/ana",
  // "~/.config/Talvio/" becomes "/home/ana/.config/Talvio/".
  if (db_home.back() != '/') db_home += '/';
  auto expand = [&](std::string p) { return p[0] == '~' ? db_home + p.substr(2) : p; };

  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Each row sets or removes all three variables, so neither the real environment nor the row
    // before can influence the result.
    auto put = [&](const char* var, const std::optional<std::string>& v) {
      v ? env.set(var, *v) : env.unset(var);
    };
    put("HOME", c.home);
    put("XDG_CONFIG_HOME", c.config);
    put("XDG_DATA_HOME", c.data);
    EXPECT_EQ(main_directory(), expand(c.main_dir));
    EXPECT_EQ(software_directory(), expand(c.software_dir));
    EXPECT_EQ(settings_file(), expand(c.main_dir) + "updater_settings.json");
  }
}

TEST(Paths, BaseThatIsNotUtf8IsAFatalStop) {
  ScopedEnv env;
  env.set("HOME", "/home/an\xE9");  // Latin-1, not UTF-8
  env.unset("XDG_CONFIG_HOME");
  env.set("XDG_DATA_HOME", "/data");
  try {
    main_directory();
    // Without this the test would pass when nothing is thrown, because the checks sit in the
    // handler.
    ADD_FAILURE() << "no fatal stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "The configuration directory path is not valid UTF-8");
    // The path named is the base, before "Talvio/" is added, and the bad byte is spelled out as
    // the four characters \xE9, which keeps the message itself valid text.
    EXPECT_EQ(e.detail(), "/home/an\\xE9/.config");
  }
  // The data base is fine and is computed without the home directory.
  EXPECT_EQ(software_directory(), "/data/Talvio/");

  env.set("HOME", "/home/ana");
  // These three bytes have the shape of a normal sequence but would decode to U+D800, which UTF-8
  // forbids. A check of lead and continuation bytes alone would let them through.
  env.set("XDG_DATA_HOME", "/d\xED\xA0\x80");  // an encoded surrogate
  EXPECT_EQ(main_directory(), "/home/ana/.config/Talvio/");
  try {
    software_directory();
    ADD_FAILURE() << "no fatal stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "The data directory path is not valid UTF-8");
  }
}

bool is_dir(const std::string& p) { return fs::is_directory(p); }

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the zeroed struct gives 0, which matches none of the expected modes.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class CreateDirectories : public testing::Test {
 protected:
  // The umask belongs to the whole process and decides the modes of new directories: 0777 without
  // 022 gives the 0755 expected below. TearDown puts the old one back for later tests.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  test::TempHome home_;
  mode_t old_umask_ = 0;
};

TEST_F(CreateDirectories, FirstRunCreatesBothDirectoriesAndAnEmptySettingsFile) {
  create_directories();
  EXPECT_TRUE(is_dir(home_.software_dir()));
  EXPECT_TRUE(is_dir(home_.main_dir()));
  ASSERT_TRUE(fs::is_regular_file(home_.settings_path()));
  EXPECT_EQ(fs::file_size(home_.settings_path()), 0u);
  EXPECT_EQ(mode_of(home_.software_dir()), 0755u);
  EXPECT_EQ(mode_of(home_.main_dir()), 0755u);
  // The umask alone would not give this: 0666 without 022 is 0644, so the narrower mode has to be
  // asked for at creation.
  EXPECT_EQ(mode_of(home_.settings_path()), 0600u);  // the user's alone
}

TEST_F(CreateDirectories, LeavesWhatExistsAlone) {
  // Directories present, no settings file: only the file is made.
  fs::create_directories(home_.software_dir());
  fs::create_directories(home_.main_dir());
  test::write_file(home_.software_dir() + "keep", "x");
  create_directories();
  EXPECT_EQ(fs::file_size(home_.settings_path()), 0u);
  EXPECT_EQ(test::read_file(home_.software_dir() + "keep"), "x");

  // A settings file with content is neither truncated nor rewritten, even read-only.
  test::write_file(home_.settings_path(), "not even json");
  // The file's mode is checked afterwards as well, so making it writable on the way would also
  // fail the test.
  fs::permissions(home_.settings_path(), fs::perms::owner_read);
  create_directories();
  EXPECT_EQ(test::read_file(home_.settings_path()), "not even json");
  EXPECT_EQ(mode_of(home_.settings_path()), 0400u);
}

TEST_F(CreateDirectories, LinksAreFollowedWhenLookingForWhatExists) {
  TempDir elsewhere;
  fs::create_directories(home_.path() + "/.local/share");
  fs::create_directory_symlink(elsewhere.path(), home_.path() + "/.local/share/Talvio");
  create_directories();
  // The link must survive: an existing link to a directory counts as the directory and is not
  // replaced.
  EXPECT_TRUE(fs::is_symlink(home_.path() + "/.local/share/Talvio"));
  EXPECT_TRUE(fs::is_regular_file(home_.settings_path()));

  // Only a dangling link tells following from not following: the settings file is a link to
  // a file not there yet, so it does not exist, and creating it creates the link's target.
  fs::remove(home_.settings_path());
  const std::string target = elsewhere.path() + "/settings.json";
  fs::create_symlink(target, home_.settings_path());
  create_directories();
  EXPECT_TRUE(fs::is_symlink(home_.settings_path()));
  EXPECT_TRUE(fs::is_regular_file(target));
}

struct FailureCase {
  const char* name;
  // Runs in the test process, before the child starts, and lays out the home that makes one
  // particular step fail.
  std::function<void(const std::string& home)> prepare;
  bool unprivileged;
  const char* report;
};

TEST_F(CreateDirectories, FailuresStopWithTheirTextAndTheSystemsReason) {
  // The anchors and the single newline demand that the report is the only output. A plain file at
  // the main directory path passes as existing and is noticed only when the settings file is
  // created below it, hence the text of that row.
  const FailureCase cases[] = {
      {"a file where the data base should be",
       [](const std::string& home) { test::write_file(home + "/.local", "file"); }, false,
       "^Failed to create the software directory: Not a directory\n$"},
      {"read-only configuration base",
       [](const std::string& home) {
         // With the software directory already there, the read-only home is first felt at the main
         // directory.
         fs::create_directories(home + "/.local/share/Talvio");
         fs::permissions(home, fs::perms(0555));
       },
       true, "^Failed to create the main directory: Permission denied\n$"},
      {"a file at the main directory path",
       [](const std::string& home) { test::write_file(home + "/.config/Talvio", "file"); },
       false, "^Failed to create the updater settings file: Not a directory\n$"},
      {"read-only main directory",
       [](const std::string& home) {
         // Both directories exist, so creating the settings file is the only step left to fail.
         fs::create_directories(home + "/.local/share/Talvio");
         fs::create_directories(home + "/.config/Talvio");
         fs::permissions(home + "/.config/Talvio", fs::perms(0555));
       },
       true, "^Failed to create the updater settings file: Permission denied\n$"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // reachable by the unprivileged child
    const std::string home = dir.path() + "/home";
    fs::create_directory(home);
    // Replaces the fixture's home, so each row starts from an empty one of its own.
    ScopedEnv env;
    env.set("HOME", home);
    c.prepare(home);
    expect_fatal([] { create_directories(); }, c.unprivileged, c.report);
  }
}

TEST_F(CreateDirectories, ReadOnlyHomeStopsBeforeAnythingElseIsTried) {
  fs::permissions(home_.path(), fs::perms(0755));
  const std::string home = home_.path() + "/h";
  fs::create_directory(home);
  fs::permissions(home, fs::perms(0555));
  ScopedEnv env;
  env.set("HOME", home);
  // The configuration base is writable: only the order keeps the main directory from being made.
  env.set("XDG_CONFIG_HOME", home_.path() + "/cfg");
  fs::create_directory(home_.path() + "/cfg");
  // Set explicitly because the umask would have removed write access for the child's other user.
  fs::permissions(home_.path() + "/cfg", fs::perms(0777));
  expect_fatal([] { create_directories(); }, true,
               "^Failed to create the software directory: Permission denied\n$");
  // The child worked on the same file system, so what it created would be visible here after it
  // has ended.
  EXPECT_FALSE(fs::exists(home_.path() + "/cfg/Talvio"));
}

}  // namespace
}  // namespace talvio
