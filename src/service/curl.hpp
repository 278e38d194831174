#pragma once
// What the users of libcurl in this layer share: its one global initialisation, and URL
// handles with the reading of their parts.
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace talvio::http {

inline void curl_global() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok) throw std::runtime_error("curl_global_init failed");
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

inline std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace talvio::http
