/*
 * Keeps named secrets behind the CredentialStore interface, either in the desktop's Secret Service
 * or in a map in memory. Each Secret Service call blocks its caller while a Deadline on the stack
 * watches from a second thread and cancels the call once kCallLimit has passed. Errors leave as
 * CredentialStoreError, and a missing item is an ordinary result. One process-wide store, guarded
 * by a mutex, is built on first use unless another was installed before.
 */
#include "storage/credential_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace talvio {
namespace {

// A daemon that has hung keeps a call waiting for two D-Bus time-outs (50 s) while the
// window is frozen; past this bound the call is cancelled and counts as a store failure.
// Long enough for a user to answer an unlock prompt.
constexpr std::chrono::seconds kCallLimit{20};

// Static, so the pointer handed to libsecret stays valid after the return. The null name ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "fr.talvio.Updater",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"field", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

constexpr const char* kApplication = "talvio-updater";

// The label is only what a keyring viewer shows; items are found by their "application" and
// "field" attributes.
std::string label_for(const std::string& field) {
  if (field == "user_token") return "Talvio updater user token";
  if (field == "proxy_password") return "Talvio updater proxy password";
  return "Talvio updater " + field;
}

// Cancels the call's GCancellable when the bound has passed.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    // Started in the body, when the mutex, the condition and done_ already exist for the thread to
    // use.
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // False only if done_ is still unset after the full limit. A call that ends in 1 s wakes the
      // watcher at once, and a done_ set before the wait began is seen without waiting.
      if (!done_changed_.wait_for(lock, kCallLimit, [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      // Setting done_ under the lock keeps the wake-up from falling between the watcher's check
      // and its sleep.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    // Join before the unref: the watcher may still be cancelling the object.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Turns a GError into the store's error; the texts of libsecret never hold the secret.
  [[noreturn]] void fail(GError* error, const char* action) const {
    // Takes over the GError, copying its message before freeing it. A null error gives "unknown
    // error".
    std::string text = std::string("Could not ") + action + " the credential store item: ";
    if (g_cancellable_is_cancelled(cancellable_))
      text += "the Secret Service did not answer within " + std::to_string(kCallLimit.count()) +
              " seconds";
    else
      text += error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw CredentialStoreError(text);
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string application) : application_(std::move(application)) {}

  std::optional<std::string> get(std::string_view field) override {
    // A string_view need not end in a null byte, which the C call requires.
    const std::string f(field);
    Deadline deadline;
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "application",
                                    application_.c_str(), "field", f.c_str(), nullptr);
    if (error) deadline.fail(error, "read");
    // Null without an error means that no item matches, so the error has to be tested first.
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }

  void set(std::string_view field, std::string_view secret) override {
    const std::string f(field);
    const std::string s(secret);
    const std::string label = label_for(f);
    Deadline deadline;
    GError* error = nullptr;
    // Storing again under the same attributes replaces the item instead of adding a second one.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             s.c_str(), deadline.cancellable(), &error,
                                             "application", application_.c_str(), "field",
                                             f.c_str(), nullptr);
    if (error || !ok) deadline.fail(error, "store");
  }

  void remove(std::string_view field) override {
    const std::string f(field);
    Deadline deadline;
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to remove.
    secret_password_clear_sync(schema(), deadline.cancellable(), &error, "application",
                               application_.c_str(), "field", f.c_str(), nullptr);
    if (error) deadline.fail(error, "remove");
  }

 private:
  std::string application_;
};

class MemoryStore final : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view field) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(field));
    if (it == items_.end()) return std::nullopt;
    // The copy is made while the lock is still held.
    return it->second;
  }
  void set(std::string_view field, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    items_[std::string(field)] = std::string(secret);
  }
  void remove(std::string_view field) override {
    std::lock_guard lock(mutex_);
    items_.erase(std::string(field));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return make_secret_service_store(kApplication);
}

std::shared_ptr<CredentialStore> make_secret_service_store(std::string application) {
  return std::make_shared<SecretServiceStore>(std::move(application));
}

std::shared_ptr<CredentialStore> make_memory_store() { return std::make_shared<MemoryStore>(); }

CredentialStore& credential_store() {
  // The reference carries no ownership: it lasts only as long as the store stays installed or
  // someone else holds it.
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = make_secret_service_store();
  return *g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  // A null pointer makes the next credential_store() call build the Secret Service store afresh.
  g_store = std::move(store);
}

}  // namespace talvio
