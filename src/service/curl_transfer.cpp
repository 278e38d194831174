#include "service/curl_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "service/curl.hpp"
#include "service/text.hpp"

namespace talvio::http {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_blocking_timeout_ms{30000};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

class Slist {
 public:
  void append(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc();
    if (!list_) list_.reset(head);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// Connection cache, DNS cache and TLS sessions of one client on one thread. libcurl does not
// support a connection cache used by transfers on several threads at once, whatever the locks,
// so each thread has its own; the locks cover a response destroyed on another thread.
class Share {
 public:
  Share() {
    curl_global();
    handle_ = curl_share_init();
    if (handle_ == nullptr) throw std::runtime_error("curl_share_init failed");
    bool ok = curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(handle_);
      throw std::runtime_error("curl_share_setopt failed");
    }
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

  // The schemes a proxy asked for instead of Basic. Later requests through it start with
  // them: libcurl reuses a connection that NTLM authenticated only for a request that asks
  // for NTLM, and Basic would be refused again.
  unsigned long proxy_schemes(const std::string& proxy) const {
    std::lock_guard lock(schemes_mutex_);
    auto it = proxy_schemes_.find(proxy);
    return it == proxy_schemes_.end() ? 0 : it->second;
  }
  void remember_proxy_schemes(const std::string& proxy, unsigned long schemes) {
    std::lock_guard lock(schemes_mutex_);
    proxy_schemes_[proxy] = schemes;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_.at(data).unlock();
  }
  CURLSH* handle_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex schemes_mutex_;
  std::map<std::string, unsigned long> proxy_schemes_;
};

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<Share> share, const ClientConfig& config,
               const HttpRequest& request)
      : share_(std::move(share)), blocking_(config.blocking), url_(request.url),
        body_(request.body) {
    if (blocking_) timeout_ = std::chrono::milliseconds(g_blocking_timeout_ms.load());
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw TransportError("cannot create a transfer for " + url_);
    configure(config, request);
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
      throw TransportError("cannot start a transfer for " + url_);
    }
    attached_ = true;
  }

  ~CurlResponse() override {
    detach();
    multi_.reset();
    easy_.reset();
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Drives the transfer until the head of the final answer has arrived.
  void wait_for_head() {
    std::optional<Clock::time_point> deadline;
    if (blocking_) deadline = Clock::now() + timeout_;
    bool in_time = run_until([this] { return head_done_; }, deadline);
    if (in_time && !cancelled_ && repeat_for_proxy()) {
      in_time = run_until([this] { return head_done_; }, deadline);
    }
    if (cancelled_) {
      abandon(CURLE_ABORTED_BY_CALLBACK);
      throw TransportError(url_, "the request was cancelled");
    }
    if (!in_time) {
      abandon(CURLE_OPERATION_TIMEDOUT);
      throw TransportError(url_, "no answer within " + std::to_string(timeout_.count()) + " ms");
    }
    if (!head_done_) {
      if (result_ != CURLE_OK) throw TransportError(url_, describe_failure());
      // Finished without a head we recognised as final (a redirect that was not followed).
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
      head_done_ = true;
    }
  }

  long status() const override { return status_; }

  std::string header(std::string_view name) const override {
    auto it = headers_.find(lower(name));
    return it == headers_.end() ? std::string() : it->second;
  }

  std::optional<std::string> next_piece() override {
    if (!wait_for_piece()) return std::nullopt;
    return std::exchange(pending_, {});
  }

  std::optional<std::string_view> next_piece_view() override {
    if (!wait_for_piece()) return std::nullopt;
    // Both strings keep their memory from piece to piece.
    delivered_.swap(pending_);
    pending_.clear();
    return std::string_view(delivered_);
  }

  void cancel() override {
    cancelled_ = true;
    curl_multi_wakeup(multi_.get());
  }

 private:
  // True when a piece is waiting in pending_, false at the end of the body.
  bool wait_for_piece() {
    if (cancelled_) throw BodyError("the transfer was cancelled");
    if (!pending_.empty()) return true;
    if (!done_) {
      if (blocking_ && !body_deadline_) body_deadline_ = Clock::now() + timeout_;
      const bool in_time = run_until([this] { return !pending_.empty(); }, body_deadline_);
      if (cancelled_) {
        abandon(CURLE_ABORTED_BY_CALLBACK);
        throw BodyError("the transfer was cancelled");
      }
      if (!in_time) {
        abandon(CURLE_OPERATION_TIMEDOUT);
        throw BodyError("the body of the answer from " + url_ + " did not arrive within " +
                        std::to_string(timeout_.count()) + " ms");
      }
      if (!pending_.empty()) return true;
    }
    if (result_ != CURLE_OK) throw BodyError(url_ + ": " + describe_failure());
    return false;
  }

  void configure(const ClientConfig& config, const HttpRequest& request) {
    CURL* h = easy_.get();
    auto set = [&](CURLoption option, auto value) {
      if (curl_easy_setopt(h, option, value) != CURLE_OK) {
        throw TransportError("cannot configure the transfer for " + url_);
      }
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_SHARE, share_->get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect must not leave https: a 307/308 would resend the body (a password) in clear.
    const bool secure = url_.rfind("https://", 0) == 0;
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    // HTTP/1.1 keeps every connection to one transfer at a time.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!config.ca_file.empty()) {
      set(CURLOPT_CAINFO, config.ca_file.c_str());
      set(CURLOPT_PROXY_CAINFO, config.ca_file.c_str());
    }
    if (!config.ca_path.empty()) {
      set(CURLOPT_CAPATH, config.ca_path.c_str());
      set(CURLOPT_PROXY_CAPATH, config.ca_path.c_str());
    }

    ProxyChoice proxy;
    if (config.mode == ProxyType::Manual) proxy = config.manual;
    if (config.mode == ProxyType::Automatic) proxy = resolve_automatic(config.env, url_);
    if (!proxy.unusable.empty()) throw TransportError(url_, proxy.unusable);
    proxy_url_ = proxy.url;
    set(CURLOPT_PROXY, proxy_url_.c_str());
    // Without an explicit list curl would read NO_PROXY from the environment itself.
    set(CURLOPT_NOPROXY, "");
    if (proxy.credentials) {
      proxy_user_ = proxy.credentials->first;
      proxy_password_ = proxy.credentials->second;
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
      set(CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
      proxy_credentials_ = true;
      if (const unsigned long schemes = share_->proxy_schemes(proxy_url_)) {
        set(CURLOPT_PROXYAUTH, static_cast<long>(schemes));
        beyond_basic_ = true;
      }
    }
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
      if (lower(name) == "accept") has_accept = true;
      headers_out_.append(name + ": " + value);
    }
    if (!has_accept) headers_out_.append("accept: */*");
    headers_out_.append("Expect:");
    set(CURLOPT_HTTPHEADER, headers_out_.get());

    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      set(CURLOPT_POSTFIELDS, body_.data());
    }

    set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    set(CURLOPT_WRITEDATA, this);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();
      return length;
    }
    if (!line.empty()) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        auto [it, fresh] = self->headers_.emplace(name, value);
        if (!fresh) it->second += ", " + value;
      }
      return length;
    }
    // End of one head: informational heads and redirects that curl follows are passed over.
    long code = 0;
    curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool informational = code >= 100 && code < 200;
    const bool followed =
        code >= 300 && code < 400 && code != 304 && self->headers_.count("location") != 0;
    if (self->proxy_refusal(code)) return length;
    if (!informational && !followed) {
      self->status_ = code;
      self->head_done_ = true;
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    if (self->cancelled_) return 0;
    if (self->proxy_refused_) return size * count;  // the refusal's page, before the repeat
    // Hand the body over in pieces of bounded size: on a fast link one perform call could
    // otherwise gather megabytes, each gathered afresh in new memory.
    if (self->pending_.size() >= kMostPending) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending_.append(data, size * count);
    return size * count;
  }

  // Drives the transfer until `ready()` holds, it ends, or it is cancelled. False when the
  // deadline passed first.
  template <typename Ready>
  bool run_until(Ready ready, std::optional<Clock::time_point> deadline) {
    while (!cancelled_) {
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may deliver at once
        collect();
        if (ready() || done_) return true;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) {
        abandon(CURLE_RECV_ERROR);
        multi_error_ = curl_multi_strerror(mc);
        return true;
      }
      collect();
      if (ready() || done_) return true;
      long long wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return false;
        wait_ms = std::min(wait_ms, static_cast<long long>(left.count()));
      }
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    return true;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // A finished transfer leaves the multi handle at once, so its connection returns to the
    // shared cache for the next request.
    if (done_) detach();
  }

  void abandon(CURLcode why) {
    done_ = true;
    if (result_ == CURLE_OK) result_ = why;
    detach();
  }

  void detach() {
    if (attached_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      attached_ = false;
    }
  }

  // libcurl's reason for the failure, without the address.
  std::string describe_failure() const {
    if (!multi_error_.empty()) return multi_error_;
    const long connect_code = proxy_connect_code();
    if (connect_code == 407) {
      return std::string("proxy authentication ") +
             (proxy_credentials_ ? "refused" : "required") +
             " (407); the proxy offers: " + scheme_names(proxy_offer());
    }
    std::string text = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(result_);
    if (connect_code != 0 && connect_code != 200) {
      text += " (the proxy answered " + std::to_string(connect_code) + ")";
    }
    return text;
  }

  // ---- A proxy that refuses Basic -------------------------------------------------------------
  // Credentials go to the proxy pre-emptively as Basic. A proxy that answers 407 without
  // offering Basic (NTLM, Digest or Negotiate only) gets the same request once more with the
  // schemes it offers, and libcurl runs their handshake. A second 407 is the answer. The
  // thread's later requests through that proxy start with those schemes.

  static constexpr unsigned long kRepeatSchemes =
      CURLAUTH_NTLM | CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE;

  long proxy_connect_code() const {
    long code = 0;
    if (proxy_url_.empty() ||
        curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) {
      return 0;
    }
    return code;
  }

  unsigned long proxy_offer() const {
    long offer = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_PROXYAUTH_AVAIL, &offer);
    return static_cast<unsigned long>(offer);
  }

  // Whether the head that arrived last came through a CONNECT tunnel: an https address (also
  // one a redirect led to) through the proxy. Only the CONNECT's answer is then the proxy's.
  bool tunnelled() const {
    if (proxy_url_.empty()) return false;
    const char* scheme = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_SCHEME, &scheme);
    return scheme != nullptr && lower(scheme) == "https";
  }

  // The schemes to repeat the request with, or 0 when a 407 is the answer.
  unsigned long repeat_schemes() const {
    if (beyond_basic_ || !proxy_credentials_) return 0;
    const unsigned long offer = proxy_offer();
    if ((offer & CURLAUTH_BASIC) != 0) return 0;
    unsigned long schemes = offer & kRepeatSchemes;
    // Negotiate uses the user's Kerberos ticket, not the credentials given: it is asked for
    // only when the proxy offers nothing else (libcurl would pick it over NTLM and Digest).
    if ((schemes & ~CURLAUTH_NEGOTIATE) != 0) schemes &= ~CURLAUTH_NEGOTIATE;
    return schemes;
  }

  // At the end of each head: true for a 407 that is not the final answer, because this
  // request will be repeated, or because libcurl's handshake may still go on (the transfer's
  // end tells, in wait_for_head). Its body, the proxy's page, is not handed on.
  bool proxy_refusal(long code) {
    // Through a tunnel the CONNECT's heads never come here (they are suppressed): a 407 here
    // is the answer of whatever is beyond the proxy, final, and its Proxy-Authenticate says
    // nothing of the proxy.
    proxy_refused_ = code == 407 && !proxy_url_.empty() && !tunnelled() &&
                     (beyond_basic_ || repeat_schemes() != 0);
    return proxy_refused_;
  }

  // Starts the request again after the proxy refused it, before anything of it was handed on.
  bool repeat_for_proxy() {
    if (!done_ || head_done_ || beyond_basic_) return false;
    if (!proxy_refused_ && proxy_connect_code() != 407) return false;
    const unsigned long schemes = repeat_schemes();
    if (schemes == 0) return false;
    detach();
    beyond_basic_ = true;
    proxy_refused_ = false;
    share_->remember_proxy_schemes(proxy_url_, schemes);
    if (curl_easy_setopt(easy_.get(), CURLOPT_PROXYAUTH, static_cast<long>(schemes)) != CURLE_OK) {
      return false;
    }
    headers_.clear();
    status_ = 0;
    pending_.clear();
    paused_ = false;
    done_ = false;
    result_ = CURLE_OK;
    error_[0] = '\0';
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      return false;
    }
    attached_ = true;
    return true;
  }

  static std::string scheme_names(unsigned long offer) {
    static const std::pair<unsigned long, const char*> kNames[] = {
        {CURLAUTH_BASIC, "Basic"},   {CURLAUTH_DIGEST, "Digest"}, {CURLAUTH_NTLM, "NTLM"},
        {CURLAUTH_NEGOTIATE, "Negotiate"}, {CURLAUTH_BEARER, "Bearer"}};
    std::string out;
    for (const auto& [bit, name] : kNames) {
      if ((offer & bit) == 0) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out.empty() ? "no scheme libcurl knows" : out;
  }

  std::shared_ptr<Share> share_;  // outlives the handles below
  const bool blocking_;
  std::chrono::milliseconds timeout_{0};
  std::string url_;
  std::string body_;
  std::string proxy_url_, proxy_user_, proxy_password_;
  bool proxy_credentials_ = false;
  bool beyond_basic_ = false;   // asking for the schemes the proxy offered: a 407 is final
  bool proxy_refused_ = false;  // the head that arrived last is such a 407
  Slist headers_out_;
  char error_[CURL_ERROR_SIZE] = {};
  Easy easy_;
  Multi multi_;
  bool attached_ = false;

  std::map<std::string, std::string> headers_;
  long status_ = 0;
  bool head_done_ = false;
  std::string pending_;
  std::string delivered_;  // the piece last handed out as a view
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
  std::atomic<bool> cancelled_{false};
  bool paused_ = false;
  static constexpr std::size_t kMostPending = 64 * 1024;
  std::optional<Clock::time_point> body_deadline_;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(ClientConfig config) : config_(std::move(config)) {
    shares_.emplace(std::this_thread::get_id(), std::make_shared<Share>());
  }

  std::unique_ptr<HttpResponse> send(const HttpRequest& request) override {
    auto response = std::make_unique<CurlResponse>(share_of_this_thread(), config_, request);
    if (!request.cancel) {
      response->wait_for_head();
      return response;
    }
    // Whoever holds the signal may abort the wait for the head from another thread.
    request.cancel->watch(response.get());
    try {
      response->wait_for_head();
    } catch (...) {
      request.cancel->watch(nullptr);
      throw;
    }
    request.cancel->watch(nullptr);
    return response;
  }

 private:
  // A thread reuses the connections of its own earlier requests (the download stream runs on
  // one thread). A thread id is only given again once its thread has ended.
  std::shared_ptr<Share> share_of_this_thread() {
    std::lock_guard lock(mutex_);
    auto& share = shares_[std::this_thread::get_id()];
    if (!share) share = std::make_shared<Share>();
    return share;
  }

  const ClientConfig config_;
  std::mutex mutex_;
  std::map<std::thread::id, std::shared_ptr<Share>> shares_;
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_client(ClientConfig config) {
  return std::make_shared<CurlClient>(std::move(config));
}

}  // namespace talvio::http

namespace talvio {

void set_blocking_timeout(std::chrono::milliseconds timeout) {
  http::g_blocking_timeout_ms = timeout.count();
}

}  // namespace talvio
