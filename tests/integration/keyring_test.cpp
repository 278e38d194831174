// The real Secret Service: gnome-keyring on a private session bus, started by
// scripts/with-test-session.sh. Without it these tests fail; they never skip.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "storage/credential_store.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

class Keyring : public testing::Test {
 protected:
  void SetUp() override {
    // These tests remove the updater's items: never let them near someone's real keyring.
    ASSERT_STREQ(std::getenv("TALVIO_TEST_SESSION"), "1")
        << "run under scripts/with-test-session.sh, which provides a throwaway keyring";
    store_ = make_secret_service_store(application_);
    store_->remove("user_token");
    store_->remove("proxy_password");
  }
  void TearDown() override {
    set_credential_store(make_memory_store());
    if (store_) {
      store_->remove("user_token");
      store_->remove("proxy_password");
    }
  }

  // Items of their own, so that tests running at the same time in the same keyring (the
  // updater's end-to-end runs among them) do not see each other's.
  const std::string application_ = "talvio-updater-test-" + std::to_string(::getpid());
  std::shared_ptr<CredentialStore> store_;
};

// The labels of the items the keyring holds for one field, looked up independently of the
// store under test.
std::vector<std::string> labels_of(const std::string& application, const char* field) {
  static const SecretSchema schema = {
      "fr.talvio.Updater",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"field", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error,
                                             "application", application.c_str(), "field", field,
                                             nullptr);
  std::vector<std::string> labels;
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return labels;
  }
  for (GList* i = items; i; i = i->next) {
    gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(i->data));
    labels.emplace_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  return labels;
}

TEST_F(Keyring, StoresLooksUpReplacesAndRemovesBothItems) {
  EXPECT_EQ(store_->get("user_token"), std::nullopt);
  EXPECT_EQ(store_->get("proxy_password"), std::nullopt);

  store_->set("user_token", "token-1");
  store_->set("proxy_password", "pässword 1");
  EXPECT_EQ(store_->get("user_token"), "token-1");
  EXPECT_EQ(store_->get("proxy_password"), "pässword 1");

  // Replacing keeps one item per field.
  store_->set("user_token", "token-2");
  EXPECT_EQ(store_->get("user_token"), "token-2");
  EXPECT_EQ(store_->get("proxy_password"), "pässword 1");
  EXPECT_EQ(labels_of(application_, "user_token"),
            std::vector<std::string>{"Talvio updater user token"});
  EXPECT_EQ(labels_of(application_, "proxy_password"),
            std::vector<std::string>{"Talvio updater proxy password"});

  // A second handle, as a later run would have, sees the same items; the updater's own
  // items are others.
  EXPECT_EQ(make_secret_service_store(application_)->get("user_token"), "token-2");
  EXPECT_NE(make_secret_service_store()->get("user_token"), "token-2");

  store_->remove("user_token");
  EXPECT_EQ(store_->get("user_token"), std::nullopt);
  EXPECT_EQ(store_->get("proxy_password"), "pässword 1");
  store_->remove("proxy_password");
  EXPECT_EQ(store_->get("proxy_password"), std::nullopt);
  EXPECT_TRUE(labels_of(application_, "user_token").empty());
  // Removing what is not there is no failure.
  store_->remove("proxy_password");
}

TEST_F(Keyring, SettingsKeepTheirSecretsInTheKeyring) {
  test::TempHome home;
  set_credential_store(store_);
  create_directories();
  test::write_file(home.settings_path(),
                   R"({"user_token":"legacy-token","save_credentials":true,"proxy":1,)"
                   R"("proxy_host":"127.0.0.1:3128","need_proxy_authentication":true,)"
                   R"("save_proxy_credentials":true,"proxy_username":"ana",)"
                   R"("proxy_password":"legacy-pw"})");
  Settings s = load_settings();
  {
    test::CaptureFd out(1);
    save_settings(s);
  }
  const std::string text = test::read_file(home.settings_path());
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_EQ(store_->get("user_token"), "legacy-token");
  EXPECT_EQ(store_->get("proxy_password"), "legacy-pw");

  // Not keeping the token removes it from the keyring; the next load finds none.
  s.save_credentials = false;
  {
    test::CaptureFd out(1);
    save_settings(s);
  }
  EXPECT_EQ(store_->get("user_token"), std::nullopt);
  const Settings next = load_settings();
  EXPECT_EQ(next.user_token, "");
  EXPECT_EQ(next.proxy_password, "legacy-pw");
}

}  // namespace
}  // namespace talvio
