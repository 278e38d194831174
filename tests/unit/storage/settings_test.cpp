/*
 * Checks how settings are loaded from and saved to a JSON file, and how the user token and the
 * proxy password go to a credential store instead. Each test gets a fresh temporary home and an
 * in-memory store installed as the current one; load_from() plants raw bytes and loads them,
 * save() writes a record and gives back its bytes. Most tests walk a table of cases, and some swap
 * in a store that fails. Where a test needs a size limit, refused calls or lost privileges, the
 * save runs in a child process, so the parent keeps its own rights and can compare the file
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "core/fatal_error.hpp"
#include "in_child.hpp"
#include "storage/credential_store.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "support/env.hpp"
#include "support/refuse_calls.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::become_unprivileged;
using test::CaptureFd;
using test::expect_in_child;
using test::read_file;
using test::write_file;

// What a default Settings saves as. Comparisons with it are byte for byte, so member order and the
// absence of spaces count.
const std::string kEmptyRecord =
    R"({"save_credentials":true,"proxy":0,"proxy_host":"","need_proxy_authentication":false,)"
    R"("save_proxy_credentials":true,"proxy_username":""})";

// A store that cannot be reached, as with no Secret Service on the bus.
class UnreachableStore final : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view) override { fail(); }
  void set(std::string_view, std::string_view) override { fail(); }
  void remove(std::string_view) override { fail(); }
  // Counts attempts of all three kinds, so a test can tell whether a store that has already failed
  // is asked again.
  int calls = 0;

 private:
  // Being [[noreturn]] is what lets get() have no return statement. The message is also part of
  // the exact warning that the save test expects.
  [[noreturn]] void fail() {
    ++calls;
    throw CredentialStoreError("The name org.freedesktop.secrets was not provided");
  }
};

// The store is shared: the settings code uses it through set_credential_store(), while the test
// keeps store_ to plant and inspect items. home_ is a member, so it is in place before SetUp()
// calls create_directories().
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store_);
    create_directories();
  }
  // A test may have installed a failing store; a fresh one takes its place so that it does not
  // stay current for the next test in the process.
  void TearDown() override { set_credential_store(make_memory_store()); }

  // Replaces the whole file before loading. A FatalError from the load passes through to the
  // caller, which the malformed-file tests rely on.
  Settings load_from(const std::string& text) {
    write_file(home_.settings_path(), text);
    return load_settings();
  }
  std::string file() { return read_file(home_.settings_path()); }
  // Saves quietly and gives the file's bytes.
  std::string save(Settings s) {
    CaptureFd out(1);
    save_settings(s);
    return file();
  }
  // Makes the temporary home reachable by an unprivileged child.
  void open_up_home() {
    // Climbs from the main directory and adds 0755 at each level, since a child needs search
    // permission on every parent. For /tmp/x/y it visits /tmp/x/y and /tmp/x, then stops before
    // /tmp. The size test ends the climb at "/", whose parent path is itself.
    for (fs::path p = home_.main_dir(); p.string().size() > 1 && p != "/tmp"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755), fs::perm_options::add);
  }

  test::TempHome home_;
  std::shared_ptr<CredentialStore> store_ = make_memory_store();
};

// The persisted fields, for comparing records.
std::string persisted(const Settings& s) {
  // One labelled string, so a mismatch prints both records whole. It includes the two secrets,
  // which a load fills in, but not the display name, schools, chosen school or user id; the load
  // test checks those separately.
  return "token=" + s.user_token + " host=" + s.proxy_host + " user=" + s.proxy_username +
         " password=" + s.proxy_password + " save_credentials=" +
         std::to_string(s.save_credentials) +
         " need_auth=" + std::to_string(s.need_proxy_authentication) +
         " save_proxy_credentials=" + std::to_string(s.save_proxy_credentials) +
         " proxy=" + std::to_string(static_cast<int>(s.proxy));
}

struct LoadCase {
  const char* file;
  // Items put in the store before the load, by field name.
  std::map<std::string, std::string> store;
  std::function<void(Settings&)> expect;  // changes from the defaults
};

// A member of the wrong type is ignored and its default stays; it does not stop the load. The same
// holds for a document that is not an object, and for an empty file. A proxy_username member, even
// null, turns need_proxy_authentication on, unless the file gives that flag itself.
TEST_F(SettingsTest, LoadTakesEachMemberOnlyWithItsType) {
  const auto same = [](Settings&) {};
  // The proxy number must be an integer from 0 to 2 as written: 1.0 and 1e0 are refused although
  // they equal 1. The 258 row catches a narrowing to one byte, which would give 2 and pass for
  // NoProxy.
  const LoadCase cases[] = {
      {"", {}, same},
      {"{}", {}, same},
      {"[]", {}, same},
      {"null", {}, same},
      {"[{\"proxy\":1}]", {}, same},
      {R"({"proxy_username":"ana"})", {},
       [](Settings& s) { s.proxy_username = "ana", s.need_proxy_authentication = true; }},
      {R"({"proxy_username":"ana","need_proxy_authentication":false})", {},
       [](Settings& s) { s.proxy_username = "ana"; }},
      {R"({"proxy_username":null})", {}, [](Settings& s) { s.need_proxy_authentication = true; }},
      {R"({"need_proxy_authentication":"yes"})", {}, same},
      {R"({"need_proxy_authentication":true})", {},
       [](Settings& s) { s.need_proxy_authentication = true; }},
      {R"({"proxy":1})", {}, [](Settings& s) { s.proxy = ProxyType::Manual; }},
      {R"({"proxy":2})", {}, [](Settings& s) { s.proxy = ProxyType::NoProxy; }},
      {R"({"proxy":0})", {}, same},
      {R"({"proxy":3})", {}, same},
      {R"({"proxy":1.0})", {}, same},
      {R"({"proxy":"1"})", {}, same},
      {R"({"proxy":258})", {}, same},
      {R"({"proxy":-1})", {}, same},
      {R"({"proxy":1e0})", {}, same},
      {R"({"proxy":true})", {}, same},
      {R"({"save_credentials":"false"})", {}, same},
      {R"({"save_credentials":false,"save_proxy_credentials":false})", {},
       [](Settings& s) { s.save_credentials = false, s.save_proxy_credentials = false; }},
      {R"({"save_proxy_credentials":0})", {}, same},
      {R"({"proxy_host":8080})", {}, same},
      {R"({"proxy_host":"proxy.école.fr:3128"})", {},
       [](Settings& s) { s.proxy_host = "proxy.école.fr:3128"; }},
      // Secrets: the store first, then the file's strings.
      {R"({"user_token":"file-token","proxy_password":"file-pw"})", {},
       [](Settings& s) { s.user_token = "file-token", s.proxy_password = "file-pw"; }},
      {R"({"user_token":"file-token","proxy_password":"file-pw"})",
       {{"user_token", "store-token"}, {"proxy_password", "store-pw"}},
       [](Settings& s) { s.user_token = "store-token", s.proxy_password = "store-pw"; }},
      {R"({"user_token":7,"proxy_password":["x"]})", {}, same},
      {"", {{"user_token", "store-token"}},
       [](Settings& s) { s.user_token = "store-token"; }},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.file);
    // One store serves all the rows, so the previous row's items must go first. Otherwise
    // "store-token" would still be found by the next row, which expects no token.
    store_->remove("user_token");
    store_->remove("proxy_password");
    for (const auto& [field, secret] : c.store) store_->set(field, secret);
    Settings expected;
    c.expect(expected);
    const Settings got = load_from(c.file);
    EXPECT_EQ(persisted(got), persisted(expected));
    // These fields lie outside persisted(); no row's file or store may move them from their
    // defaults.
    EXPECT_EQ(got.display_name, "");
    EXPECT_EQ(got.schools, Json::array());
    EXPECT_EQ(got.chosen_school, Json::object());
    EXPECT_EQ(got.user_id, 0);
  }
}

struct BadFileCase {
  const char* name;
  // A std::string, because some rows contain NUL bytes. Those are built with an explicit length,
  // which must be updated with the text: {"proxy":2} is 11 bytes, the NUL 1 and "garbage" 7, hence
  // 19.
  std::string content;
  const char* text;
};

TEST_F(SettingsTest, UnreadableOrMalformedFilesAreFatal) {
  // Text that is not valid UTF-8 counts as a read failure, and valid text that is not JSON as a
  // parse failure. The encoding takes precedence: "{}" followed by a truncated sequence is
  // reported as unreadable. Only a file of zero bytes stands for defaults; a single space or line
  // break is already an error.
  const BadFileCase cases[] = {
      {"a line break only", "\n", "Failed to parse settings to json"},
      {"a space only", " ", "Failed to parse settings to json"},
      {"unfinished object", "{", "Failed to parse settings to json"},
      {"trailing text", "{}x", "Failed to parse settings to json"},
      // The reader would stop at a NUL and take what came before it.
      {"NUL then garbage after the object", std::string("{\"proxy\":2}\0garbage", 19),
       "Failed to parse settings to json"},
      {"NUL after the object", std::string("{}\0", 3), "Failed to parse settings to json"},
      {"NUL alone", std::string(1, '\0'), "Failed to parse settings to json"},
      {"NUL inside a string", std::string("{\"proxy_host\":\"a\0b\"}", 20),
       "Failed to parse settings to json"},
      {"number beyond the double range", "{\"proxy\":5E66666}",
       "Failed to parse settings to json"},
      {"Latin-1 byte", "{\"proxy_host\":\"caf\xE9\"}", "Failed to read the settings file."},
      {"overlong slash", "{\"proxy_host\":\"\xC0\xAF\"}", "Failed to read the settings file."},
      {"encoded surrogate", "{\"proxy_host\":\"\xED\xA0\x80\"}",
       "Failed to read the settings file."},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "Failed to read the settings file."},
      {"truncated sequence", "{}\xE2\x82", "Failed to read the settings file."},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_from(c.content);
      // ADD_FAILURE records the miss and goes on to the next row, where FAIL would leave the test.
      ADD_FAILURE() << "no fatal stop";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), c.text);
      EXPECT_FALSE(e.detail().empty());
    }
  }
}

// The text ends inside the token's string, so the parser fails with the secret as the last thing
// it read.
TEST_F(SettingsTest, ParseFailureDoesNotQuoteTheFile) {
  try {
    load_from(R"({"user_token":"s3cr3t-token)");
    FAIL() << "no fatal stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "Failed to parse settings to json");
    // Searches the full message for only the start of the token, so a partial quotation is caught
    // too.
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
  }
}

TEST_F(SettingsTest, FileThatCannotBeReadIsFatal) {
  const std::string path = home_.settings_path();
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory at the path" : "no file");
    // SetUp() has already created a settings file through create_directories(). A missing file is
    // fatal here, unlike an empty one: load_settings() does not create it.
    fs::remove_all(path);
    if (directory) fs::create_directory(path);
    try {
      load_settings();
      ADD_FAILURE() << "no fatal stop";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), "Failed to read the settings file.");
      // The detail is the system's own reason. On Linux a directory can be opened for reading and
      // only the read fails, so the second round can reach a later step than the first.
      EXPECT_EQ(e.detail(), directory ? "Is a directory" : "No such file or directory");
    }
  }
}

struct SaveCase {
  const char* name;
  std::function<void(Settings&)> change;
  std::string bytes;
};

// The user name is written only while proxy credentials are kept, but need_proxy_authentication is
// always written. That matters on loading, where a missing flag would be derived from the presence
// of the user name.
TEST_F(SettingsTest, SaveWritesTheExactBytes) {
  const SaveCase cases[] = {
      {"the record of an empty file", [](Settings&) {}, kEmptyRecord},
      {"every member set",
       [](Settings& s) {
         s.save_credentials = false;
         s.proxy = ProxyType::Manual;
         s.proxy_host = "10.0.0.1:3128";
         s.need_proxy_authentication = true;
         s.proxy_username = "ana";
       },
       R"({"save_credentials":false,"proxy":1,"proxy_host":"10.0.0.1:3128",)"
       R"("need_proxy_authentication":true,"save_proxy_credentials":true,"proxy_username":"ana"})"},
      {"user name left out when proxy credentials are not kept",
       [](Settings& s) {
         s.proxy = ProxyType::NoProxy;
         s.need_proxy_authentication = true;
         s.save_proxy_credentials = false;
         s.proxy_username = "ana";
       },
       R"({"save_credentials":true,"proxy":2,"proxy_host":"",)"
       R"("need_proxy_authentication":true,"save_proxy_credentials":false})"},
      {"escaping and non-ASCII",
       [](Settings& s) {
         s.proxy_host = "a\"b\\c/d\te\nf\x01g\x7F";
         s.proxy_username = "Éloïse 日本 😀";
       },
       "{\"save_credentials\":true,\"proxy\":0,\"proxy_host\":\"a\\\"b\\\\c/d\\te\\nf\\u0001g\x7F\","
       "\"need_proxy_authentication\":false,\"save_proxy_credentials\":true,"
       "\"proxy_username\":\"Éloïse 日本 😀\"}"},
      {"memory-only fields and secrets never written",
       [](Settings& s) {
         s.user_token = "tok";
         s.proxy_password = "pw";
         s.display_name = "Doe Ana";
         s.schools = Json::array({{{"id", 1}}});
         s.chosen_school = {{"id", 1}};
         s.user_id = 42;
       },
       kEmptyRecord},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.change(s);
    EXPECT_EQ(save(s), c.bytes);
    // Ties settings_text() to the same literal bytes, which is what entitles later tests to use it
    // as the expected file content.
    EXPECT_EQ(settings_text(s), c.bytes);
  }
  EXPECT_EQ(kEmptyRecord.size(), 135u);
}

// Calls save_settings() directly, because save() captures this line and drops it. The exact
// comparison also rules out further output.
TEST_F(SettingsTest, SaveAnnouncesItselfOnStandardOutput) {
  CaptureFd out(1);
  Settings s;
  save_settings(s);
  EXPECT_EQ(out.text(), "Saving settings...\n");
}

struct SecretCase {
  const char* name;
  bool save_credentials, save_proxy_credentials;
  std::string token, password;
  // What the store must hold after the save; nullopt means the item is gone, not that it is stored
  // empty.
  std::optional<std::string> stored_token, stored_password;
};

// A secret is stored when its own flag is on and it is not empty; otherwise the item already in
// the store is removed. The two secrets are decided independently.
TEST_F(SettingsTest, SecretsGoToTheStoreAndNeverToTheFile) {
  const SecretCase cases[] = {
      {"both kept", true, true, "tok-1", "pw-1", "tok-1", "pw-1"},
      {"token not kept", false, true, "tok-1", "pw-1", std::nullopt, "pw-1"},
      {"signed out", true, true, "", "pw-1", std::nullopt, "pw-1"},
      {"proxy credentials not kept", true, false, "tok-1", "pw-1", "tok-1", std::nullopt},
      {"empty proxy password", true, true, "tok-1", "", "tok-1", std::nullopt},
  };
  for (const SecretCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Old items are planted for each row, so that a removal can be told from a secret that was
    // simply never stored.
    store_->set("user_token", "old-token");
    store_->set("proxy_password", "old-pw");
    Settings s;
    s.save_credentials = c.save_credentials;
    s.save_proxy_credentials = c.save_proxy_credentials;
    s.need_proxy_authentication = true;
    s.proxy_username = "ana";
    s.user_token = c.token;
    s.proxy_password = c.password;
    const std::string text = save(s);
    EXPECT_EQ(store_->get("user_token"), c.stored_token);
    EXPECT_EQ(store_->get("proxy_password"), c.stored_password);
    for (const char* secret : {"tok-1", "pw-1", "old-token", "old-pw"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;

    // What the next start sees.
    const Settings next = load_settings();
    EXPECT_EQ(next.user_token, c.stored_token.value_or(""));
    EXPECT_EQ(next.proxy_password, c.stored_password.value_or(""));
    // The user name was left out of the file together with the password, yet the need for
    // authentication survives because the file states it.
    EXPECT_EQ(next.proxy_username, c.save_proxy_credentials ? "ana" : "");
    EXPECT_TRUE(next.need_proxy_authentication);
  }
}

// The store starts empty, so the load takes both secrets from the file. The save then puts them in
// the store and rewrites the file without them, and the second load must give the same record from
// the store.
TEST_F(SettingsTest, LegacySecretsMoveFromTheFileToTheStore) {
  const Settings legacy = load_from(
      R"({"user_token":"legacy-tok","save_credentials":true,"proxy":1,"proxy_host":"p:1",)"
      R"("need_proxy_authentication":true,"save_proxy_credentials":true,)"
      R"("proxy_username":"ana","proxy_password":"legacy-pw"})");
  EXPECT_EQ(legacy.user_token, "legacy-tok");
  EXPECT_EQ(legacy.proxy_password, "legacy-pw");
  const std::string text = save(legacy);
  EXPECT_EQ(text,
            R"({"save_credentials":true,"proxy":1,"proxy_host":"p:1",)"
            R"("need_proxy_authentication":true,"save_proxy_credentials":true,)"
            R"("proxy_username":"ana"})");
  EXPECT_EQ(store_->get("user_token"), "legacy-tok");
  EXPECT_EQ(store_->get("proxy_password"), "legacy-pw");
  EXPECT_EQ(persisted(load_settings()), persisted(legacy));
}

TEST_F(SettingsTest, UnreachableStoreNeitherStopsNorLeaksTheSecrets) {
  auto unreachable = std::make_shared<UnreachableStore>();
  set_credential_store(unreachable);

  // Loading falls back to the file, with one line saying so.
  Settings s;
  {
    CaptureFd err(2);
    s = load_from(R"({"user_token":"legacy-tok","proxy_password":"legacy-pw"})");
    const std::string lines = err.text();
    // Two secrets are looked up but only one line may appear. The inner scope ends this capture
    // before the next one on the same descriptor begins.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("Credential store unavailable"), std::string::npos) << lines;
  }
  EXPECT_EQ(s.user_token, "legacy-tok");
  EXPECT_EQ(s.proxy_password, "legacy-pw");

  // Saving still writes the file, without the secrets, and says so once.
  s.proxy_host = "p:1";
  // The load has already used the store, so the count restarts to cover the save alone.
  unreachable->calls = 0;
  CaptureFd err(2);
  EXPECT_EQ(save(s), settings_text(s));
  EXPECT_EQ(file().find("legacy"), std::string::npos);
  const std::string lines = err.text();
  // Both losses share one line, although only the first secret met an actual failure: after it the
  // store is not asked about the second, as the count of 1 below shows.
  EXPECT_EQ(lines,
            "Credential store unavailable: the user token was not stored and the proxy password "
            "was not stored (The name org.freedesktop.secrets was not provided)\n");
  EXPECT_EQ(unreachable->calls, 1) << "a store that failed once is asked again in the same save";
}

// A store whose items cannot be read (a locked collection, a call that timed out) while
// storing and removing work; with `down`, nothing works.
class ReadFailingStore final : public CredentialStore {
 public:
  // Fails whether or not the store is down, so a load never learns what the items are.
  std::optional<std::string> get(std::string_view) override {
    throw CredentialStoreError("Timeout was reached");
  }
  void set(std::string_view field, std::string_view secret) override {
    // Checked before the items are touched, so a store that is down keeps them unchanged.
    reach();
    items->set(field, secret);
  }
  void remove(std::string_view field) override {
    reach();
    items->remove(field);
  }
  bool down = false;
  // The working store underneath. Tests plant and inspect items here, since get() on the outer
  // store throws.
  std::shared_ptr<CredentialStore> items = make_memory_store();

 private:
  void reach() {
    if (down) throw CredentialStoreError("The name org.freedesktop.secrets was not provided");
  }
};

// The secrets load as empty when the store cannot be read; saving must not then remove the
// items it holds, unless the user changed that secret (or stopped keeping it) meanwhile.
TEST_F(SettingsTest, SecretsThatCouldNotBeReadAreKeptUntilChanged) {
  using Change = std::function<void(Settings&)>;
  // One save in a sequence. The changes of a case add up, as all its saves work on the same
  // Settings.
  struct Save {
    bool store_up;
    Change change;  // made before this save
  };
  struct Case {
    const char* name;
    std::vector<Save> saves;
    std::optional<std::string> token, password;  // the items afterwards
  };
  const Change nothing = [](Settings&) {};
  const Change sign_in = [](Settings& s) { s.user_token = "new-token"; };
  const Change sign_out = [](Settings& s) { s.user_token.clear(); };
  // What counts is the value at each save, not every edit: a password typed and erased before
  // saving leaves "old-pw", but typed, saved and then erased it is removed. A change also counts
  // when its save could not reach the store: signing in while it is down and then out with it up
  // removes "old-token", though "new-token" never got there.
  const std::vector<Case> cases = {
      {"saved unchanged", {{true, nothing}}, "old-token", "old-pw"},
      {"another setting changed", {{true, [](Settings& s) { s.proxy_host = "p:1"; }}},
       "old-token", "old-pw"},
      {"signed in", {{true, sign_in}}, "new-token", "old-pw"},
      {"signed in, then out", {{true, sign_in}, {true, sign_out}}, std::nullopt, "old-pw"},
      {"signed in while the store was down, then out", {{false, sign_in}, {true, sign_out}},
       std::nullopt, "old-pw"},
      {"saved twice unchanged, the first time with the store down",
       {{false, nothing}, {true, nothing}}, "old-token", "old-pw"},
      {"password typed", {{true, [](Settings& s) { s.proxy_password = "new-pw"; }}}, "old-token",
       "new-pw"},
      {"password typed, then erased before the save",
       {{true, [](Settings& s) { s.proxy_password = "x", s.proxy_password.clear(); }}},
       "old-token", "old-pw"},
      {"password typed, saved, then erased",
       {{true, [](Settings& s) { s.proxy_password = "new-pw"; }},
        {true, [](Settings& s) { s.proxy_password.clear(); }}},
       "old-token", std::nullopt},
      {"sign-in no longer kept", {{true, [](Settings& s) { s.save_credentials = false; }}},
       std::nullopt, "old-pw"},
      {"proxy credentials no longer kept",
       {{true, [](Settings& s) { s.save_proxy_credentials = false; }}}, "old-token",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ReadFailingStore>();
    store->items->set("user_token", "old-token");
    store->items->set("proxy_password", "old-pw");
    set_credential_store(store);
    Settings s;
    {
      CaptureFd err(2);
      // With no secrets in the file either, both load as empty, which looks just like being signed
      // out. The save has to tell the two situations apart.
      s = load_from("{}");
    }
    EXPECT_EQ(s.user_token, "");
    EXPECT_EQ(s.proxy_password, "");
    // The loop variable hides the fixture's save(), so save_settings() is called directly with its
    // own captures.
    for (const Save& save : c.saves) {
      store->down = !save.store_up;
      save.change(s);
      CaptureFd out(1);
      CaptureFd err(2);
      save_settings(s);
    }
    EXPECT_EQ(store->items->get("user_token"), c.token);
    EXPECT_EQ(store->items->get("proxy_password"), c.password);
  }
}

// A save that fails must leave the previous file whole: write as little as the size limit
// lets through, then fail.
TEST_F(SettingsTest, FailedWriteLeavesThePreviousFileWhole) {
  const std::string before = save(Settings{});
  Settings big;
  // Makes the record 135 + 400 = 535 bytes, well beyond the 64 that the child may write.
  big.proxy_host = std::string(400, 'h');
  expect_in_child(
      [&] {
        // SIGXFSZ would by default kill the process at the limit. Ignored, it lets the write fail
        // with EFBIG, the "File too large" in the expected message.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        save_settings(big);
      },
      1, "Failed to writing settings to the file: File too large");
  EXPECT_EQ(file(), before);
  // No temporary file left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(home_.main_dir())) ++entries, (void)e;
  // The settings file itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1);
}

// The temporary file cannot be made for a reason other than a directory that refuses it: the
// save stops and the previous file stays exactly as it was, never truncated in place.
TEST_F(SettingsTest, NoRoomForTheTemporaryFileKeepsThePreviousFile) {
  const std::string before = save(Settings{});
  Settings changed;
  changed.proxy_host = "p:1";
  // No space, quota used up, too many open files in the process or in the system, and a read-only
  // file system. A directory that merely refuses new files is a different case, in which the save
  // writes in place.
  for (int err : {ENOSPC, EDQUOT, EMFILE, ENFILE, EROFS}) {
    expect_in_child(
        [&] {
          // Done in the child, so the parent can still create files for the following rounds.
          test::refuse_new_files(err);
          save_settings(changed);
        },
        1, "Failed to writing settings to the file: " + errno_text(err));
    EXPECT_EQ(file(), before) << errno_text(err);
  }
}

// Renaming a new file over an old one needs write permission on the directory only. The file's own
// mode therefore has to be respected separately, or a read-only file would be replaced.
TEST_F(SettingsTest, ReadOnlySettingsFileIsFatalAndKeepsItsContent) {
  const std::string before = save(Settings{});
  open_up_home();
  // The directory would let a replacement in; the file itself says no.
  fs::permissions(home_.main_dir(), fs::perms(0777));
  fs::permissions(home_.settings_path(), fs::perms(0444));
  Settings changed;
  changed.proxy_host = "p:1";
  expect_in_child(
      [&] {
        // Root is not held back by permission bits, so the save must run as an ordinary user for
        // 0444 to have an effect.
        become_unprivileged();
        save_settings(changed);
      },
      1, "Failed to writing settings to the file: Permission denied");
  EXPECT_EQ(file(), before);
}

TEST_F(SettingsTest, ReadOnlyDirectoryStillAllowsWritingTheFileInPlace) {
  save(Settings{});
  open_up_home();
  fs::permissions(home_.settings_path(), fs::perms(0666));
  // No temporary file can be created here, while 0666 lets the child write to the existing file.
  // The mode is set after open_up_home(), which would add the owner's write permission again.
  fs::permissions(home_.main_dir(), fs::perms(0555));
  Settings changed;
  changed.proxy_host = "p:1";
  expect_in_child(
      [&] {
        become_unprivileged();
        CaptureFd out(1);
        save_settings(changed);
      },
      0, "");
  EXPECT_EQ(file(), settings_text(changed));
}

// The file may hold a proxy password in its address: every version of it is the user's
// alone (0600), whatever the umask and whatever mode an earlier version had.
TEST_F(SettingsTest, SavedFileIsTheUsersAloneWhateverTheUmask) {
  Settings changed;
  changed.proxy_host = "http://alice:secret@p:1";
  // With a umask such as 077, a file wrongly created as 0666 would still come out as 0600 and hide
  // the mistake; 0 leaves the requested mode visible. The destructor restores the old mask even
  // when an ASSERT leaves the test early.
  struct NoUmask {
    mode_t saved = ::umask(0);
    ~NoUmask() { ::umask(saved); }
  } no_umask;
  struct Case {
    const char* name;
    std::optional<fs::perms> before;  // none: no file yet
  };
  for (const Case& c : {Case{"new", std::nullopt}, Case{"0644", fs::perms(0644)},
                        Case{"0666", fs::perms(0666)}, Case{"0640", fs::perms(0640)}}) {
    // Removes the file left by SetUp() or the previous round, so the "new" row really starts
    // without one.
    fs::remove(home_.settings_path());
    if (c.before) {
      write_file(home_.settings_path(), "{}");
      fs::permissions(home_.settings_path(), *c.before);
    }
    save(changed);
    EXPECT_EQ(fs::status(home_.settings_path()).permissions(), fs::perms(0600)) << c.name;
  }
  // Created at the first start.
  fs::remove(home_.settings_path());
  create_directories();
  EXPECT_EQ(fs::status(home_.settings_path()).permissions(), fs::perms(0600));

  // Written in place, in a directory that takes no new file.
  open_up_home();
  fs::permissions(home_.settings_path(), fs::perms(0666));
  // Only a file's owner or a privileged process may change its mode, so the file changes hands for
  // the child to bring 0666 down to 0600. Giving a file away needs privilege itself, and the test
  // stops here without it.
  ASSERT_EQ(::chown(home_.settings_path().c_str(), 65534, 65534), 0);
  fs::permissions(home_.main_dir(), fs::perms(0555));
  expect_in_child(
      [&] {
        become_unprivileged();
        CaptureFd out(1);
        save_settings(changed);
      },
      0, "");
  fs::permissions(home_.main_dir(), fs::perms(0755));
  EXPECT_EQ(file(), settings_text(changed));
  EXPECT_EQ(fs::status(home_.settings_path()).permissions(), fs::perms(0600)) << "in place";
}

// A rename onto a link would replace the link itself and leave the file behind it outdated, so the
// save has to work on the link's target.
TEST_F(SettingsTest, ReplacingTheFileKeepsItsLinks) {
  Settings changed;
  changed.proxy_host = "p:1";
  // A settings file that is a link: the file behind it is updated, the link stays.
  test::TempDir elsewhere;
  const std::string real = elsewhere.path() + "/settings.json";
  write_file(real, "{}");
  fs::permissions(real, fs::perms(0644));
  fs::remove(home_.settings_path());
  fs::create_symlink(real, home_.settings_path());
  save(changed);
  EXPECT_TRUE(fs::is_symlink(home_.settings_path()));
  EXPECT_EQ(read_file(real), settings_text(changed));
  // The 0600 rule holds for the target as well: it started as 0644.
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace talvio
