#pragma once
// The synchronisation's numbered lines on standard output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lines.hpp"

namespace talvio::sync {

// "[  7/120]": the number right-aligned in at least three columns.
struct Counter {
  char text[48];
  std::size_t size;
  operator std::string_view() const { return {text, size}; }
};
Counter counter(std::uint64_t n, std::uint64_t total);

// The indent of the lines that follow a numbered line ("Downloaded to", "Deleted").
inline const std::string INDENT(10, ' ');

}  // namespace talvio::sync
