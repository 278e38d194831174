#pragma once
// The two process-wide HTTP clients: requests, answers, and the slots that hold the clients.
// The transfers are in curl_transfer, the choice of proxy in proxy.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/settings.hpp"

namespace talvio {

// No answer was obtained (resolution, connection, TLS, proxy, time-out...). `detail` is the
// cause as libcurl describes it, when there is one; what() is "text: detail".
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& text, std::string detail = {})
      : std::runtime_error(detail.empty() ? text : text + ": " + detail),
        detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// The body of an answer could not be received.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpResponse;

// Lets another thread abort a request, also while it still waits for the head of its answer.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const;
  // For the client: the response to abort while it is under way (nullptr: none). Watching
  // after cancel() aborts at once.
  void watch(HttpResponse* response);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  HttpResponse* watched_ = nullptr;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  std::shared_ptr<CancelSignal> cancel;  // optional
};

// An answer whose head has arrived; its body is pulled piece by piece or whole.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual long status() const = 0;
  // The value of a header of the answer (case-insensitive name); empty when absent.
  virtual std::string header(std::string_view name) const = 0;
  // The next piece of the body as the transfer delivers it; nullopt at the end.
  // Throws BodyError when receiving fails or the transfer was cancelled.
  virtual std::optional<std::string> next_piece() = 0;
  // The same, as a view valid until the next call: a client may then reuse its memory for
  // every piece instead of handing over a fresh string each time.
  virtual std::optional<std::string_view> next_piece_view();
  // The rest of the body decoded by the charset of "content-type" (UTF-8 by default),
  // malformed sequences replaced. Throws BodyError, also as soon as the body as received
  // (after any transfer or content coding libcurl undoes), or its text, passes `limit` bytes:
  // an answer that never ends, or a small one that inflates to gigabytes, must not take all
  // the memory.
  static constexpr std::size_t kTextLimit = std::size_t(4) << 20;
  std::string text(std::size_t limit = kTextLimit);
  // Callable from another thread: aborts the transfer; a blocked next_piece() throws.
  virtual void cancel() = 0;

 private:
  std::string last_piece_;  // behind the default next_piece_view()
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits for the head of the answer. Throws TransportError.
  virtual std::unique_ptr<HttpResponse> send(const HttpRequest& request) = 0;
};

// Both slots; "The client is None" when empty.
std::shared_ptr<HttpClient> get_async_client();
std::shared_ptr<HttpClient> get_blocking_client();

// Builds both clients from the proxy fields and installs them. Throws FatalError with
// "Failed to create proxy" or "Failed to create client". Prints its diagnostic line.
void init_clients(const Settings& settings);

// The blocking client's wait for the head, and again for the body (30 s; tests shorten it).
void set_blocking_timeout(std::chrono::milliseconds timeout);

// Decodes bytes in the named charset to UTF-8, replacing malformed sequences.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace talvio
