#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "storage/credential_store.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

// What the child checks; a non-zero result names the failed check.
int save_without_a_session_bus() {
  test::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
  auto store = make_secret_service_store();
  int failures = 0;
  try {
    store->get("user_token");
  } catch (const CredentialStoreError&) {
    ++failures;
  }
  try {
    store->set("user_token", "tok-secret");
  } catch (const CredentialStoreError&) {
    ++failures;
  }
  if (failures != 2) return 10;

  set_credential_store(store);
  create_directories();
  Settings s;
  s.user_token = "tok-secret";
  s.proxy_password = "pw-secret";
  std::string lines;
  {
    test::CaptureFd out(1);
    test::CaptureFd err(2);
    save_settings(s);
    lines = err.text();
  }
  if (test::read_file(settings_file()) != settings_text(s)) return 11;
  if (lines.rfind("Credential store unavailable: ", 0) != 0) return 12;
  if (lines.find('\n') != lines.size() - 1) return 13;
  if (lines.find("tok-secret") != std::string::npos ||
      lines.find("pw-secret") != std::string::npos)
    return 14;
  std::cerr << lines;
  return 0;
}

// The real libsecret store with no session bus to reach: every call must fail with the
// store's own error, and a save must still write the file. Run in a fresh process so that no
// bus connection made earlier in this one is reused.
TEST(SecretServiceStore, WithoutASessionBusFailsAndTheSaveGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(save_without_a_session_bus()), testing::ExitedWithCode(0),
              "^Credential store unavailable: the user token was not stored");
}

}  // namespace
}  // namespace talvio
