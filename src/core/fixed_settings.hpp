#pragma once
#include <string>

namespace talvio {

// The three fixed settings of a deployment, compiled in. Set once at start-up; tests point
// them at the devserver.
struct FixedSettings {
  std::string service_base_url;  // ends with "/"
  std::string website_url;
  std::string support_email;
};

const FixedSettings& fixed_settings();
void set_fixed_settings(FixedSettings settings);

}  // namespace talvio
