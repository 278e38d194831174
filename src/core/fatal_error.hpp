#pragma once
#include <stdexcept>
#include <string>

namespace talvio {

// A failure of the local environment that leaves nothing sensible to do. Thrown where the
// failure happens and caught once per thread kind; the process then prints
// "text: detail" (or the text alone) on standard error and exits non-zero.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(std::string text, std::string detail = {})
      : std::runtime_error(detail.empty() ? text : text + ": " + detail),
        text_(std::move(text)),
        detail_(std::move(detail)) {}
  const std::string& text() const { return text_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string text_;
  std::string detail_;
};

// The system's description of the last errno.
std::string errno_text(int err);

// Prints the report of a fatal stop on standard error. Returns the exit status to use.
int report_fatal(const FatalError& e);

}  // namespace talvio
