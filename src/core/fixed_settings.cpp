/*
 * Keeps one process-wide record, built from compiled-in defaults on first use.
 */
#include "core/fixed_settings.hpp"

namespace talvio {
namespace {
FixedSettings& current() {
  static FixedSettings s{TALVIO_DEFAULT_SERVICE_URL, TALVIO_DEFAULT_WEBSITE_URL,
                         TALVIO_DEFAULT_SUPPORT_EMAIL};
  return s;
}
}  // namespace

const FixedSettings& fixed_settings() { return current(); }
// Overwrites in place, so references already handed out see the new values.
void set_fixed_settings(FixedSettings settings) { current() = std::move(settings); }

}  // namespace talvio
