#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/message.hpp"
#include "storage/credential_store.hpp"

namespace talvio {

// The one shared record: persisted settings and the in-memory fields of the current sign-in.
struct Settings {
  std::string user_token;
  std::string display_name;
  std::string proxy_host;
  std::string proxy_username;
  std::string proxy_password;
  Json schools = Json::array();
  Json chosen_school = Json::object();
  std::uint16_t user_id = 0;
  bool save_credentials = true;
  bool need_proxy_authentication = false;
  bool save_proxy_credentials = true;
  ProxyType proxy = ProxyType::Automatic;
};

// Reads the settings file and the credential store. Fatal stops: "Failed to read the
// settings file.", "Failed to parse settings to json".
Settings load_settings();
// Prints "Saving settings...", keeps the secrets in the credential store, writes the file.
// Fatal stop: "Failed to writing settings to the file".
void save_settings(const Settings& settings);

// The pure halves, for tests and fuzzing: the record a file text gives (secrets from the
// store when it has them, else from the text), and the exact bytes a record is saved as.
Settings parse_settings(std::string_view text, CredentialStore* store);
std::string settings_text(const Settings& settings);

}  // namespace talvio
