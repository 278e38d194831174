#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvio {

// The store could not be reached or refused access. Never carries a secret.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The desktop's credential store, holding the secrets by field name ("user_token",
// "proxy_password"). Every operation may throw CredentialStoreError.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> get(std::string_view field) = 0;  // nullopt: no item
  virtual void set(std::string_view field, std::string_view secret) = 0;
  virtual void remove(std::string_view field) = 0;
};

// The Secret Service through libsecret.
std::shared_ptr<CredentialStore> make_secret_service_store();
// The same with another value of the items' "application" attribute, so that tests running
// beside the real program never touch its items.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string application);
// For tests.
std::shared_ptr<CredentialStore> make_memory_store();

// The store used by load_settings and save_settings (the Secret Service unless replaced).
CredentialStore& credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace talvio
