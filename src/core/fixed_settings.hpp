#pragma once
#include <string>

namespace talvio {

// The fixed settings of a deployment, compiled in. Set once at start-up; tests point them
// at the devserver.
struct FixedSettings {
  std::string service_base_url;  // ends with "/"
  std::string website_url;
  std::string support_email;
  // The machine-wide cache of file contents; empty, or a directory that does not exist:
  // none. Only the program's own start-up sets it: a library user has no cache.
  std::string shared_cache_dir = {};
};

const FixedSettings& fixed_settings();
void set_fixed_settings(FixedSettings settings);

}  // namespace talvio
