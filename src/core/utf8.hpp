#pragma once
// UTF-8 checking, one rule for the whole program: no overlong forms, no surrogates, nothing
// above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvio {

// U+FFFD, which stands for what cannot be read.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct Utf8Step {
  std::size_t length;  // bytes taken: the character, or the longest malformed part (at least 1)
  bool valid;
};

// The character that starts at `at` (which must be inside `text`).
Utf8Step utf8_step(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Copies valid UTF-8 and puts one U+FFFD in place of each maximal malformed subsequence.
std::string sanitise_utf8(std::string_view text);

}  // namespace talvio
