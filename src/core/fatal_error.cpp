/*
 * Turns an errno into text, and a FatalError into a printed line and exit status 1.
 */
#include "core/fatal_error.hpp"

#include <cstring>

#include "core/lines.hpp"

namespace talvio {

std::string errno_text(int err) { return std::strerror(err); }

int report_fatal(const FatalError& e) {
  say_error(e.what());
  return 1;
}

}  // namespace talvio
