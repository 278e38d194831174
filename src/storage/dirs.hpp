#pragma once
#include <string>
#include <string_view>

namespace talvio {

// Each call computes its path afresh from the environment. A missing home directory or a
// base that is not valid UTF-8 is a fatal stop.
std::string main_directory();      // configuration base + "/Talvio/"
std::string software_directory();  // data base + "/Talvio/"
std::string settings_file();       // main_directory() + "updater_settings.json"

// Creates the software directory, the main directory and an empty settings file when missing.
void create_directories();

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. The settings file is checked with it too.
bool is_valid_utf8(std::string_view text);

}  // namespace talvio
