#pragma once
#include <string>

namespace talvio {

// Opens a page of the public website (the fixed address, "/", the path) with the desktop's
// URL opener, without waiting for it. When no opener works, "Failed to open the URL." is
// printed on standard error, at once or when the opener has ended.
void open_website_page(const std::string& path);

}  // namespace talvio
