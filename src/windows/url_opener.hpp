#pragma once
#include <string>

namespace talvio {

// Opens a page of the public website (the fixed address, "/", the path) with the desktop's
// URL opener. Returns false, after printing "Failed to open the URL.", when no opener works.
bool open_website_page(const std::string& path);

}  // namespace talvio
