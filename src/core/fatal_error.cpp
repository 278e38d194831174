#include "core/fatal_error.hpp"

#include <cstring>
#include <iostream>

namespace talvio {

std::string errno_text(int err) { return std::strerror(err); }

int report_fatal(const FatalError& e) {
  std::cout.flush();  // the diagnostic lines that led here come first
  std::cerr << e.what() << std::endl;
  return 1;
}

}  // namespace talvio
