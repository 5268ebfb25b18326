#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velkan {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // Well-formed input passes unchanged, NUL and U+FFFD itself included.
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"a\0b"s, "a\0b"s},
      {"\x7F\xC2\x80\xDF\xBF", "\x7F\xC2\x80\xDF\xBF"},          // U+7F, U+80, U+7FF
      {"\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF"},  // U+800, U+D7FF
      {"\xEE\x80\x80\xEF\xBF\xBD", "\xEE\x80\x80\xEF\xBF\xBD"},  // U+E000, U+FFFD
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // U+10000, U+10FFFF
      // Lone continuation bytes.
      {"\x80", R},
      {"a\x80\xBF"
       "b",
       "a" + R + R + "b"},
      // Overlong forms: C0, C1 and E0 80 are never lead bytes of a valid sequence.
      {"\xC0\x80", R + R},
      {"\xC1\xBF", R + R},
      {"\xE0\x80\x80", R + R + R},
      {"\xF0\x80\x80", R + R + R},
      // Surrogates encoded in three bytes.
      {"\xED\xA0\x80", R + R + R},
      {"\xED\xBF\xBF", R + R + R},
      // Truncated sequences: a valid prefix is one subpart, whatever cut it short.
      {"\xC3", R},
      {"\xE2\x82", R},
      {"\xE2\x82"
       "a",
       R + "a"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
      // Bytes that never occur in UTF-8.
      {"\xF5", R},
      {"\xFE\xFF", R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"ab\xFF", "ab\xEF\xBF\xBD"},
      // The substitution example of the Unicode standard (U+FFFD practice, table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << escaped(c.in);
    const bool well_formed = c.in == c.out;
    EXPECT_EQ(utf8_valid(c.in), well_formed) << escaped(c.in);
  }
}

// Every text of up to two bytes, and three-byte texts over the bytes that matter at the
// boundaries: the output is always valid, and valid input is exactly what comes back unchanged.
TEST(Utf8, LossyOutputIsAlwaysValid) {
  auto check = [](const std::string& in) {
    const std::string out = utf8_lossy(in);
    ASSERT_TRUE(utf8_valid(out)) << escaped(in);
    ASSERT_EQ(utf8_valid(in), out == in) << escaped(in);
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, char(a)));
    for (int b = 0; b < 256; ++b) check(std::string{char(a), char(b)});
  }
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (auto a : edges) {
    for (auto b : edges) {
      for (auto c : edges) {
        for (auto d : edges) check(std::string{char(a), char(b), char(c), char(d)});
      }
    }
  }
}

}  // namespace
}  // namespace velkan
