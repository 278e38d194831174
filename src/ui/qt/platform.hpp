#pragma once
// Whether Qt can start here, and the process's QApplication with the application-wide
// settings.
#include <optional>
#include <string>

class QApplication;

namespace talvio::ui::qt {

// The title of every failure to start or run the application.
inline constexpr const char* FAILED_TO_RUN = "Failed to run application";

// The process's QApplication, created on first use after checking that the platform can
// start (a display server for xcb or Wayland). Throws FatalError("Failed to run
// application", reason) instead of letting Qt abort. Also applies the application-wide
// settings: the "Verdana" 16 px default font and the light Fusion theme.
QApplication& ensure_application();

// Why no Qt platform could start here, or nullopt when one can.
std::optional<std::string> platform_problem();

}  // namespace talvio::ui::qt
