#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"
#include "storage/settings.hpp"

namespace talvio {

// The updater's own command line, kept at start-up for the "--debug" look-up.
void remember_command_line(int argc, char** argv);
const std::vector<std::string>& command_line();

// The application's argument list (without the program path).
std::vector<std::string> software_arguments(const Settings& settings, const Json& answer);

// Starts the application; every failure is a FatalError.
void start_software(const Settings& settings, const Json& answer);

}  // namespace talvio
