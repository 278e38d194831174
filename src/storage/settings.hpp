#pragma once
#include <cstdint>
#include <optional>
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

  // A secret whose credential-store item could not be read when the settings were loaded holds
  // here the value its field had at the last load or save. While the field keeps that value,
  // a save leaves the item as it is instead of removing it: a store that did not answer at
  // start-up must not cost the user the secret it holds. Cleared once a save has reached the
  // item.
  std::optional<std::string> unread_user_token;
  std::optional<std::string> unread_proxy_password;
};

// Reads the settings file and the credential store. Fatal stops: "Failed to read the
// settings file.", "Failed to parse settings to json".
Settings load_settings();
// Prints "Saving settings...", keeps the secrets in the credential store, writes the file.
// Fatal stop: "Failed to writing settings to the file". Updates the record's marks of the
// secrets the store could not be read for (see Settings).
void save_settings(Settings& settings);

// The pure halves, for tests and fuzzing: the record a file text gives (secrets from the
// store when it has them, else from the text), and the exact bytes a record is saved as.
Settings parse_settings(std::string_view text, CredentialStore* store);
std::string settings_text(const Settings& settings);

}  // namespace talvio
