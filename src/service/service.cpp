// The requests to the web service and the handling of its answers.
#include "service/service.hpp"

#include <atomic>

#include "core/fixed_settings.hpp"
#include "core/lines.hpp"

namespace talvio {
namespace {

// The base address without its final slash, for display in the connection error text.
std::string service_address() {
  std::string url = fixed_settings().service_base_url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HttpRequest post_request(std::string_view name, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  // The parts are joined with nothing between them, so the base address has to end in a slash.
  request.url = fixed_settings().service_base_url + "api/" + std::string(name);
  request.headers = {{"user-agent", user_agent()}, {"content-type", "application/json"}};
  request.body = compact(body);
  return request;
}

// No real answer comes near these: the check, the sign-in and its refresh are a few hundred
// bytes; the connection answer's file list, a million entries of some 270 bytes each.
std::atomic<std::size_t> g_answer_limit{std::size_t(4) << 20};
// Both limits are atomic, so set_answer_limits can store new ones while another thread is about to
// read an answer.
std::atomic<std::size_t> g_connect_limit{std::size_t(256) << 20};

// The body as text, or nothing when it cannot be received or passes `limit`.
std::optional<std::string> read_text(HttpResponse& response,
                                     std::size_t limit = g_answer_limit.load()) {
  // The default limit is loaded anew at each call, so a changed limit applies from the next answer
  // on. Only BodyError becomes an empty result; other exceptions pass through.
  try {
    return response.text(limit);
  } catch (const BodyError&) {
    return std::nullopt;
  }
}

// Malformed text gives nothing instead of an exception, so callers treat it like any other
// unusable answer.
std::optional<Json> parse_json(const std::string& text) {
  try {
    return parse_json_text(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The connection error's window says nothing a technician can act on (a proxy that refuses
// the credentials, a certificate, a name that does not resolve): its cause goes to standard
// error.
void report_connection_failure(const TransportError& e) {
  // what() is the address then the cause, when there is a cause.
  say_error({e.detail().empty() ? "Failed to send a request: " : "Failed to send a request to ",
             e.what()});
}

}  // namespace

const char* const CLIENT_VERSION = TALVIO_VERSION;

std::string user_agent() { return std::string("Talvio/") + CLIENT_VERSION; }

// The first limit holds for every read_text call that names none, the second for the answer
// connect_school reads.
void set_answer_limits(std::size_t answer, std::size_t connect) {
  g_answer_limit = answer;
  g_connect_limit = connect;
}

// The texts that name an address are functions, not constants, because they read the fixed
// settings when called.
std::string CONNECTION_ERROR_TEXT() {
  return "Une erreur est survenue lorsque nous avons essayé de contacter le site " +
         service_address() +
         ", l'utilisation du logiciel requiert l'accès à celui-ci. Essayez de vérifier votre "
         "connexion internet puis de relancer le logiciel. Si vous l'utilisez dans votre "
         "établissement scolaire, il est possible que le proxy ne soit pas configuré sur le "
         "logiciel ou que le site soit bloqué par celui-ci.";
}

std::string CRITICAL_ERROR_TEXT() {
  return "Une erreur critique est survenue, veuillez contacter le support (" +
         fixed_settings().support_email +
         ") en donnant des détails sur le problème que vous rencontrez pour recevoir une aide "
         "rapide.";
}

std::string OUTDATED_CLIENT_TEXT() {
  return "Vous possédez une version trop ancienne du logiciel.\n"
         "Veuillez le retélécharger depuis le site web (" +
         fixed_settings().website_url + ").";
}

std::string INVALID_OS_TEXT() {
  return "Vous essayez de lancer le logiciel sur un système d'exploitation non supporté.\n"
         "Veuillez utiliser le logiciel sur Windows, MacOs ou Linux.\n"
         "Vous pouvez demander au support technique d'ajouter la compatibilité sur votre système "
         "d'exploitation.";
}

std::string compact(const Json& value) {
  // Text that is not valid UTF-8 is written with replacement characters rather than refused.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A TransportError passes through as the client threw it, unlike in get, which adds the address.
// With no client installed, taking it throws FatalError.
std::unique_ptr<HttpResponse> post(std::string_view name, const Json& body) {
  return get_async_client()->send(post_request(name, body));
}

std::unique_ptr<HttpResponse> post_blocking(std::string_view name, const Json& body) {
  return get_blocking_client()->send(post_request(name, body));
}

// Every byte outside the unreserved set and "/" percent-encoded, so that blanks, "#", "?" and
// non-ASCII names reach the service as the path they are.
std::string file_request_path(const std::string& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = std::string("files/") + OS_NAME + "/";
  // The byte is taken as unsigned so that c >> 4 stays within 0 to 15; a negative char would index
  // outside the digits.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // A blank (0x20) becomes "%20"; "é", two bytes in UTF-8, becomes "%C3%A9".
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

std::unique_ptr<HttpResponse> get_file(const std::string& path,
                                       std::shared_ptr<CancelSignal> cancel, std::uint64_t from) {
  // A start of 0 sends no range header and asks for the whole file. A start of 1000 sends
  // "bytes=1000-", everything after the first 1000 bytes. A server may ignore the range and answer
  // 200 with the whole file; 206 marks a partial one, so the status tells where the bytes begin.
  if (from == 0) return get(file_request_path(path), std::move(cancel));
  return get(file_request_path(path), std::move(cancel),
             {{"range", "bytes=" + std::to_string(from) + "-"}});
}

std::unique_ptr<HttpResponse> get(std::string_view relative_path,
                                  std::shared_ptr<CancelSignal> cancel,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.method = "GET";
  request.cancel = std::move(cancel);
  request.url = fixed_settings().service_base_url + std::string(relative_path);
  request.headers = {{"user-agent", user_agent()}};
  for (auto& h : headers) request.headers.push_back(std::move(h));
  // The shared pointer keeps this client alive until send returns, even if init_clients installs
  // another one meanwhile.
  auto client = get_async_client();
  try {
    return client->send(request);
  } catch (const TransportError& e) {
    // Thrown again with the address in the text and the cause as the detail. When the client gave
    // no detail, its whole message takes that place, so the cause is not lost.
    throw TransportError("Failed to send a request to " + request.url,
                         e.detail().empty() ? e.what() : e.detail());
  }
}

// Gives nothing when the service accepts this client, otherwise the text to show to the user.
std::optional<std::string> check_updater_validity() {
  say("Check updater validity");
  std::unique_ptr<HttpResponse> response;
  try {
    response = post_blocking("check", Json{{"os", OS_NAME}});
  } catch (const TransportError& e) {
    report_connection_failure(e);
    return CONNECTION_ERROR_TEXT();
  }
  // Read even when unused, so the whole answer has arrived before the result is given.
  const std::optional<std::string> body = read_text(*response);
  const long status = response->status();
  // Only 204 counts as acceptance; even a 200 ends in the critical error text.
  if (status == 204) return std::nullopt;
  // The body must match one of the two known phrases exactly. Any other 400, or one whose body
  // could not be read, falls through to the critical error.
  if (status == 400 && body) {
    if (*body == "Outdated client") return OUTDATED_CLIENT_TEXT();
    if (*body == "Invalid os") return INVALID_OS_TEXT();
  }
  return CRITICAL_ERROR_TEXT();
}

// True only when the service accepted the stored token and its answer was complete and has been
// saved. Every other outcome is false, whether the connection failed, the token was refused or the
// answer was unusable.
bool refresh_user_token(Settings& settings) {
  std::unique_ptr<HttpResponse> response;
  try {
    response = post_blocking("get_schools",
                             Json{{"authType", "refresh"}, {"userToken", settings.user_token}});
  } catch (const TransportError& e) {
    report_connection_failure(e);
    return false;
  }
  // The status is known from the head, so a refusal returns without reading the body.
  if (response->status() != 200) {
    say("Refresh token is invalid or doesn't exist, opening login window");
    return false;
  }
  say("Refresh token is valid, let's choice school");
  const std::optional<std::string> body = read_text(*response);
  if (!body) return false;
  const std::optional<Json> answer = parse_json(*body);
  if (!answer) return false;
  // An empty and an incomplete answer are not told apart here: both give false.
  return take_over_sign_in_answer(*answer, settings) == TakeOver::TakenOver;
}

// Turns every outcome of the sign-in request into a message. The parsed answer is handed on
// unchecked in Validating, and the settings are not touched here.
Message login_task(std::string username, std::string password) {
  std::unique_ptr<HttpResponse> response;
  try {
    response = post("get_schools", Json{{"authType", "connect"},
                                        {"username", std::move(username)},
                                        {"password", std::move(password)}});
  } catch (const TransportError& e) {
    report_connection_failure(e);
    return msg::SpawnMessage{CONNECTION_ERROR_TEXT()};
  }
  const long status = response->status();
  const std::optional<std::string> body = read_text(*response);
  if (status == 200 && body) {
    // A 200 whose body is not JSON is a critical error, not a refusal of the credentials.
    if (auto answer = parse_json(*body)) return msg::Validating{std::move(*answer)};
    return msg::SpawnMessage{CRITICAL_ERROR_TEXT()};
  }
  if (status == 400 && body && *body == "Invalid credentials") {
    return msg::IncorrectInputs{false};
  }
  return msg::SpawnMessage{CRITICAL_ERROR_TEXT()};
}

// Fields are copied into the settings as they are checked, so after Incomplete the earlier ones
// may already have changed in memory. Saving comes last, once all the required fields have been
// found.
TakeOver take_over_sign_in_answer(const Json& answer, Settings& settings) {
  if (!(answer.is_object() || answer.is_array()) || answer.empty()) return TakeOver::Empty;

  // A user id that is not an integer from 0 to 65535 counts as missing.
  const Json* id = member(answer, "userId");
  if (id == nullptr || !id->is_number_integer()) return TakeOver::Incomplete;
  // Each integer is compared in the signed or unsigned type it is stored in, so a huge value does
  // not wrap before the check. 65535 passes; 65536 and -1 do not.
  if (id->is_number_unsigned() ? id->get<std::uint64_t>() > 65535
                               : (id->get<std::int64_t>() < 0 || id->get<std::int64_t>() > 65535)) {
    return TakeOver::Incomplete;
  }
  settings.user_id = static_cast<std::uint16_t>(id->get<std::int64_t>());

  const std::string* token = string_member(answer, "userToken");
  if (token == nullptr) return TakeOver::Incomplete;
  settings.user_token = *token;

  const Json* schools = member(answer, "schools");
  // The list of schools is optional: when it is missing, null replaces the previous list and the
  // answer still counts as complete.
  settings.schools = schools != nullptr ? *schools : Json();

  const std::string* last_name = string_member(answer, "lastName");
  const std::string* first_name = string_member(answer, "firstName");
  if (last_name == nullptr || first_name == nullptr) return TakeOver::Incomplete;
  settings.display_name = *last_name + " " + *first_name;

  save_settings(settings);
  return TakeOver::TakenOver;
}

// Wraps a message that is already known as a command. The lambda is mutable so that it can move
// the message out, which leaves nothing to deliver on a second run.
Command message_task(Message message) {
  return Command::task([message = std::move(message)]() mutable { return std::move(message); });
}

// Gives the parsed answer on success, a command that shows an error text on failure, or NoEffect
// when the answer holds no token. The settings change only on success.
ConnectOutcome connect_school(const Json& school, Settings& settings) {
  // A school without an id is still sent, with null as its "schoolId".
  const Json* school_id = member(school, "id");
  Json body{{"userId", settings.user_id},
            {"userToken", settings.user_token},
            {"schoolId", school_id != nullptr ? *school_id : Json()},
            {"os", OS_NAME}};
  std::unique_ptr<HttpResponse> response;
  try {
    response = post_blocking("connect", body);
  } catch (const TransportError& e) {
    report_connection_failure(e);
    return message_task(msg::SpawnMessage{CONNECTION_ERROR_TEXT()});
  }
  const long status = response->status();
  // This answer carries the file list, so it is read under its own, larger limit.
  const std::optional<std::string> text = read_text(*response, g_connect_limit.load());
  if (status != 200 || !text) return message_task(msg::SpawnMessage{CRITICAL_ERROR_TEXT()});
  std::optional<Json> answer = parse_json(*text);
  if (!answer) return message_task(msg::SpawnMessage{CRITICAL_ERROR_TEXT()});
  const std::string* token = string_member(*answer, "userToken");
  if (token == nullptr) return NoEffect{};
  // The token is copied into the settings and saved before the answer is moved out below.
  settings.user_token = *token;
  save_settings(settings);
  // Moved because the file list can be very large and a copy would hold it in memory twice.
  return std::move(*answer);
}

}  // namespace talvio
