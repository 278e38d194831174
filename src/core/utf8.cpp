/*
 * Both whole-text functions walk the text through utf8_step, which judges one sequence by its lead
 * byte, and move on by the length it returns.
 */
#include "core/utf8.hpp"

namespace talvio {

Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 could only begin overlong forms of ASCII, so they end in the last branch, as do
  // stray continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t j = at + 1;
  std::size_t got = 0;
  while (got < need && j < text.size()) {
    const auto c = static_cast<unsigned char>(text[j]);
    // The byte that breaks the sequence is not taken, so it is read again as a start: E2 82 41
    // gives length 2, invalid, and sanitise_utf8 keeps the 41.
    if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) break;
    ++got;
    ++j;
  }
  return {j - at, got == need};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string sanitise_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      out += REPLACEMENT_CHARACTER;
    }
    i += step.length;
  }
  return out;
}

}  // namespace talvio
