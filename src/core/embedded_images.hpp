#pragma once
#include <span>
#include <string_view>

namespace talvio {

// PNG bytes of an image compiled into the program ("app_icon", "settings", "logo",
// "signout"); empty when there is no such image.
std::span<const unsigned char> embedded_image(std::string_view name);

}  // namespace talvio
