// Answer bodies turned into UTF-8 text by the charset of their content type.
#include <gtest/gtest.h>

#include "service/http_client.hpp"

namespace talvio {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string content_type;
  std::string text;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeBody : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBody, Decodes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text);
}

#define R "\xEF\xBF\xBD"  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBody,
    testing::Values(
        DecodeCase{"Empty", "", "text/plain", ""},
        DecodeCase{"Utf8ByDefault", "caf\xC3\xA9 \xF0\x9F\x98\x80", "text/plain",
                   "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        DecodeCase{"NoContentType", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        DecodeCase{"Latin1", "caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
        DecodeCase{"Latin1Alias", "caf\xE9", "text/plain;charset=latin1", "caf\xC3\xA9"},
        DecodeCase{"QuotedUpperCaseCharset", "caf\xE9", "text/plain; Charset=\"ISO-8859-1\"",
                   "caf\xC3\xA9"},
        DecodeCase{"CharsetAfterOtherParameter", "caf\xE9",
                   "text/plain; format=flowed; charset=latin1", "caf\xC3\xA9"},
        DecodeCase{"AsciiHighByteReplaced", "caf\xE9", "text/plain; charset=us-ascii", "caf" R},
        DecodeCase{"Utf16IsLittleEndian", std::string("h\0i\0", 4),
                   "text/plain; charset=utf-16", "hi"},
        DecodeCase{"Utf16BigEndian", std::string("\0h\0i", 4), "text/plain; charset=utf-16be",
                   "hi"},
        DecodeCase{"Utf16OddTrailingByte", std::string("h\0i", 3), "text/plain; charset=utf-16le",
                   "h" R},
        DecodeCase{"Utf16ByteOrderMarkWins", std::string("\xFE\xFF\0h", 4),
                   "text/plain; charset=utf-8", "h"},
        DecodeCase{"Utf8ByteOrderMarkDropped", "\xEF\xBB\xBF" "caf\xC3\xA9",
                   "text/plain; charset=latin1", "caf\xC3\xA9"},
        DecodeCase{"UnknownCharsetAsUtf8", "caf\xC3\xA9", "text/plain; charset=x-no-such",
                   "caf\xC3\xA9"},
        DecodeCase{"InvalidByte", "a\xFF" "b", "text/plain", "a" R "b"},
        DecodeCase{"TruncatedSequenceIsOneReplacement", "a\xE2\x82", "text/plain", "a" R},
        DecodeCase{"TruncatedSequenceBeforeAscii", "\xE2\x82" "b", "text/plain", R "b"},
        DecodeCase{"Surrogate", "\xED\xA0\x80", "text/plain", R R R},
        DecodeCase{"Overlong", "\xC0\xAF", "text/plain", R R},
        DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", "text/plain", R R R R},
        DecodeCase{"StrayContinuation", "\x80" "a", "text/plain", R "a"},
        // The decoder writes numbers beyond U+10FFFF as long sequences: never passed on.
        DecodeCase{"Ucs4BeyondUnicode", std::string("\0\x11\0\0", 4),
                   "text/plain; charset=ucs-4", R R R R}),
    [](const auto& info) { return std::string(info.param.name); });

#undef R

}  // namespace
}  // namespace talvio
