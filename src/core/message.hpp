#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace talvio {

// Names one window towards the toolkit. The first window is 0, later ones 1, 2, 3 ...
using WindowId = std::uint64_t;

// The proxy mode; the number is its form in the settings file.
enum class ProxyType : std::uint8_t { Automatic = 0, Manual = 1, NoProxy = 2 };

// One progress event of the file synchronisation.
namespace progress {
enum class Phase { Check, Download, Clean };
// The three phases report the same things; the phase makes each its own alternative.
template <Phase>
struct Step {
  float percentage = 0;
  std::string _file;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
};
struct Started {};
using Check = Step<Phase::Check>;
using Download = Step<Phase::Download>;
using Clean = Step<Phase::Clean>;
struct Finish {};
}  // namespace progress
using DownloadProgress = std::variant<progress::Started, progress::Check, progress::Download,
                                      progress::Clean, progress::Finish>;

// The message variants, in their declared order.
namespace msg {
struct SpawnMessage { std::string text; };
struct SpawnLogin {};
struct SpawnSettings { std::optional<WindowId> id; };
struct SpawnChooseSchool {};
struct SpawnDownload { Json answer; };
struct CloseWindow { WindowId id; };
struct StartSoftware {};
struct Validating { Json answer; };
struct UsernameChanged { std::string text; };
struct PasswordChanged { std::string text; };
struct IncorrectInputs { bool flag; };
struct OpenUrl { std::string path; };
struct ValidateButtonPressed {};
struct SaveCredentialsToggled { bool flag; };
struct ProxyTypeSelected { ProxyType type; };
struct ProxyHostChanged { std::string text; };
struct NeedProxyAuthenticationToggled { bool flag; };
struct ProxyUsernameChanged { std::string text; };
struct ProxyPasswordChanged { std::string text; };
struct SaveProxyCredentialsToggled { bool flag; };
struct ValidateSettings {};
struct DownloadProgressed { DownloadProgress progress; };
struct SignoutPressed {};
struct ChooseSchool { Json school; };
}  // namespace msg

using Message = std::variant<
    msg::SpawnMessage, msg::SpawnLogin, msg::SpawnSettings, msg::SpawnChooseSchool,
    msg::SpawnDownload, msg::CloseWindow, msg::StartSoftware, msg::Validating,
    msg::UsernameChanged, msg::PasswordChanged, msg::IncorrectInputs, msg::OpenUrl,
    msg::ValidateButtonPressed, msg::SaveCredentialsToggled, msg::ProxyTypeSelected,
    msg::ProxyHostChanged, msg::NeedProxyAuthenticationToggled, msg::ProxyUsernameChanged,
    msg::ProxyPasswordChanged, msg::SaveProxyCredentialsToggled, msg::ValidateSettings,
    msg::DownloadProgressed, msg::SignoutPressed, msg::ChooseSchool>;

}  // namespace talvio
