#pragma once
#include <string>

namespace talvio {

// Each call computes its path afresh from the environment. A missing home directory or a
// base that is not valid UTF-8 is a fatal stop.
std::string main_directory();      // configuration base + "/Talvio/"
std::string software_directory();  // data base + "/Talvio/"
std::string settings_file();       // main_directory() + "updater_settings.json"

// Creates the software directory, the main directory and an empty settings file when missing.
void create_directories();

}  // namespace talvio
