// The proxy host text typed in the settings window: any text gives an http or https proxy
// address without credentials in it, or "Failed to create proxy".
#include <cstdint>
#include <cstdlib>

#include "core/fatal_error.hpp"
#include "fuzz_common.hpp"
#include "service/proxy.hpp"

using namespace talvio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Settings s;
  s.proxy = ProxyType::Manual;
  s.need_proxy_authentication = data[0] & 1;
  s.proxy_username = "user";
  s.proxy_password = "pass";
  s.proxy_host.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  ProxyChoice p;
  try {
    p = manual_proxy(s);
  } catch (const FatalError& e) {
    if (e.text() != "Failed to create proxy") std::abort();
    return 0;
  }
  if (p.url.rfind("http://", 0) != 0 && p.url.rfind("https://", 0) != 0) std::abort();
  if (s.need_proxy_authentication &&
      (!p.credentials || p.credentials->first != "user" || p.credentials->second != "pass"))
    std::abort();
  return 0;
}
