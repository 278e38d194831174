#pragma once
// The conversation with the web service: request envelope, operations and failure texts.
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/message.hpp"
#include "service/http_client.hpp"
#include "storage/settings.hpp"

namespace talvio {

extern const char* const CLIENT_VERSION;  // the project's version, given by the build
inline constexpr const char* OS_NAME = "linux";
std::string user_agent();  // "Talvio/" and the version

// The most bytes an answer may hold: 4 MiB, and 256 MiB for the connection answer's file list.
// Tests under the sanitizers, where every byte received is slow, make both smaller.
void set_answer_limits(std::size_t answer, std::size_t connect);

// The French failure texts, built from the fixed settings.
std::string CONNECTION_ERROR_TEXT();
std::string CRITICAL_ERROR_TEXT();
std::string OUTDATED_CLIENT_TEXT();
std::string INVALID_OS_TEXT();

// Compact JSON, members in order, non-ASCII text unescaped.
std::string compact(const Json& value);

// The envelope. Each throws TransportError when no answer is obtained; `get`'s carries
// "Failed to send a request to " and the full address, then ": " and the cause.
std::unique_ptr<HttpResponse> post(std::string_view name, const Json& body);
std::unique_ptr<HttpResponse> post_blocking(std::string_view name, const Json& body);
std::unique_ptr<HttpResponse> get(std::string_view relative_path,
                                  std::shared_ptr<CancelSignal> cancel = nullptr,
                                  std::vector<std::pair<std::string, std::string>> headers = {});

// A listed file, asked for by its path in the list; from byte `from` on (`Range: bytes=N-`)
// when it is not 0. The answer's status() and header() say what came.
std::unique_ptr<HttpResponse> get_file(const std::string& path,
                                       std::shared_ptr<CancelSignal> cancel = nullptr,
                                       std::uint64_t from = 0);
// Its address below the service base URL.
std::string file_request_path(const std::string& path);

// nullopt: may run; otherwise one of the four texts. Prints "Check updater validity".
std::optional<std::string> check_updater_validity();

// True when signed in (the answer taken over and saved).
bool refresh_user_token(Settings& settings);

// The sign-in background task's work: exactly one message.
Message login_task(std::string username, std::string password);

enum class TakeOver { TakenOver, Empty, Incomplete };
TakeOver take_over_sign_in_answer(const Json& answer, Settings& settings);

// A background task that yields the given message at once.
Command message_task(Message message);

// The outcomes of "connect": the ConnectionAnswer, a message_task to return, or no effect.
struct NoEffect {};
using ConnectOutcome = std::variant<Json, Command, NoEffect>;
ConnectOutcome connect_school(const Json& school, Settings& settings);

}  // namespace talvio
