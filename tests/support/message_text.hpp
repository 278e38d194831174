#pragma once
// Messages as text, for test failures and logs: the variant name and its payload. Passwords
// and tokens are never shown.
#include <string>

#include "core/message.hpp"

namespace talvio {

std::string to_string(ProxyType type);
std::string to_string(const DownloadProgress& progress);
std::string to_string(const Message& message);

}  // namespace talvio
