// Answer bodies: whatever the bytes and the charset named in the first line, the decoded text
// is well-formed UTF-8, and well-formed UTF-8 without a charset or byte-order mark comes back
// unchanged (a byte-order mark names the encoding and is not part of the text).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.hpp"
#include "service/http_client.hpp"

using namespace talvio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t nl = all.find('\n');
  std::string_view content_type = nl == std::string_view::npos ? "" : all.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? all : all.substr(nl + 1);
  std::string text = decode_body(body, content_type);
  if (!fuzz::valid_utf8(text)) std::abort();
  const bool bom = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") ||
                   body.starts_with("\xFE\xFF");
  if (content_type.empty() && !bom && fuzz::valid_utf8(body) && text != body) std::abort();
  return 0;
}
