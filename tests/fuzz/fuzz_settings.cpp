// The settings file: any text either stops with the read/parse texts or gives a record whose
// saved form is JSON that reads back to the same persisted fields.
#include <cstdint>
#include <cstdlib>

#include "core/fatal_error.hpp"
#include "core/json.hpp"
#include "fuzz_common.hpp"
#include "storage/settings.hpp"

using namespace talvio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto store = make_memory_store();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings s;
  try {
    s = parse_settings(text, store.get());
  } catch (const FatalError& e) {
    if (e.text() != "Failed to parse settings to json" &&
        e.text() != "Failed to read the settings file.")
      std::abort();
    return 0;
  }
  const std::string saved = settings_text(s);
  if (!fuzz::valid_utf8(saved)) std::abort();
  Settings again = parse_settings(saved, store.get());
  if (again.save_credentials != s.save_credentials || again.proxy != s.proxy ||
      again.proxy_host != s.proxy_host ||
      again.need_proxy_authentication != s.need_proxy_authentication ||
      again.save_proxy_credentials != s.save_proxy_credentials)
    std::abort();
  if (s.save_proxy_credentials && again.proxy_username != s.proxy_username) std::abort();
  // Secrets never reach the file (as keys: a typed value may well contain these words).
  const Json doc = Json::parse(saved);
  if (doc.contains("user_token") || doc.contains("proxy_password")) std::abort();
  return 0;
}
