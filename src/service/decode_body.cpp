// Turning the bytes of an answer into UTF-8 text by the charset its "content-type" names.
#include <errno.h>
#include <iconv.h>

#include <cctype>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "service/http_client.hpp"

namespace talvio {
namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a content-type value, lower case, or "" when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_trimmed(param.substr(0, eq)) == "charset") {
      std::string value = lower_trimmed(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// The width of one code unit of a charset, so that a malformed unit is skipped whole.
std::size_t unit_width(const std::string& charset) {
  if (charset.find("32") != std::string::npos || charset == "ucs-4") return 4;
  if (charset.find("16") != std::string::npos || charset == "ucs-2") return 2;
  return 1;
}

struct IconvHandle {
  iconv_t cd;
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

// Decodes with iconv, replacing what cannot be decoded. Nothing when iconv does not know
// the charset.
std::optional<std::string> decode_with_iconv(std::string_view in, const std::string& charset) {
  IconvHandle h{iconv_open("UTF-8", charset.c_str())};
  if (h.cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::size_t unit = unit_width(charset);
  std::string out;
  char buffer[4096];
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(h.cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ: a malformed unit; EINVAL: a unit cut short at the end.
    out += REPLACEMENT_CHARACTER;
    const std::size_t skip = errno == EINVAL ? src_left : std::min(unit, src_left);
    src += skip;
    src_left -= skip;
    iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  // A byte-order mark says more about the bytes than the header does.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return sanitise_utf8(bytes.substr(3));
  }
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    charset = "utf-16le";
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    charset = "utf-16be";
    bytes.remove_prefix(2);
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return sanitise_utf8(bytes);
  // Unmarked "utf-16" is little-endian on the web.
  if (charset == "utf-16") charset = "utf-16le";
  // Some decoders (UCS-4 among them) pass through values that are no characters, such as
  // surrogates or numbers beyond U+10FFFF: what comes out is made well-formed too.
  if (auto decoded = decode_with_iconv(bytes, charset)) return sanitise_utf8(*decoded);
  return sanitise_utf8(bytes);
}

}  // namespace talvio
