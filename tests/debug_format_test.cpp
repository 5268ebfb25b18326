/*
 * Checks the debug text forms of floats, strings and addresses: each test runs a table of inputs
 * through debug_f32, debug_str or debug_addr and compares the exact text. One further test checks
 * that the DebugF32 wrapper formats through fmt the same way. The float table pins where output
 * switches between plain decimal and exponent form, and the string table pins quoting and which
 * characters are escaped.
 */
#include "platform/debug_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace velkan {
namespace {

// One row of the float table: the input and the exact text debug_f32 must give for it.
struct FloatCase {
  float value;
  const char* text;
};

TEST(DebugF32, ShortestFormWithThresholds) {
  const float inf = std::numeric_limits<float>::infinity();
  // The plain form always keeps a fractional digit, as in 100.0. The rows around 1e-4 and 1e16 use
  // nextafter so the switch is tested on neighbouring floats. 9999999999999998.0f rounds to the
  // same float as 1e16f, so it prints as 1e16.
  const FloatCase cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {-2.5f, "-2.5"},
      {100.0f, "100.0"},
      {123456.789f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e15f, "1000000000000000.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      // The exponent form starts below 1e-4 and at 1e16, judged on the float itself.
      {0.0001f, "0.0001"},
      {0.00012f, "0.00012"},
      {std::nextafter(0.0001f, 0.0f), "9.999999e-5"},
      {1e-5f, "1e-5"},
      {-1e-5f, "-1e-5"},
      {1.5e-7f, "1.5e-7"},
      {1e16f, "1e16"},
      {9999999999999998.0f, "1e16"},
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {1.5e20f, "1.5e20"},
      {1.2345e20f, "1.2345e20"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const FloatCase& c : cases) {
    // The streamed text names the expected string, so a failing row can be found inside the loop.
    EXPECT_EQ(debug_f32(c.value), c.text) << "expected " << c.text;
  }
}

TEST(DebugF32, FmtWrapperUsesDebugForm) {
  // Both wrappers share one format call: 2.0 keeps its fractional digit, and 1e-7 lies below the
  // exponent threshold.
  EXPECT_EQ(fmt::format("{} {}", DebugF32{2.0f}, DebugF32{1e-7f}), "2.0 1e-7");
}

TEST(DebugStr, QuotesAndEscapes) {
  const struct {
    std::string input;
    const char* text;
  } cases[] = {
      {"", R"("")"},
      {"velkan::core::index::navgraph::dist::DistCFFI<u16>",
       R"("velkan::core::index::navgraph::dist::DistCFFI<u16>")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      {"e\u0301", R"("e\u{301}")"},
      {"\u20d7", R"("\u{20d7}")"},
      {"a\u00a0b\u200bc\u2028", R"("a\u{a0}b\u{200b}c\u{2028}")"},
      // Malformed bytes read as the replacement character.
      {"x\xffy", "\"x\uFFFDy\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_str(c.input), c.text);
  }
}

TEST(DebugAddr, LowerHexWithoutLeadingZeros) {
  // Addresses print in lower-case hex with no padding, so null becomes 0x0. The expectation for
  // the maximum assumes a 64-bit uintptr_t, which needs all sixteen digits.
  EXPECT_EQ(debug_addr(static_cast<const void*>(nullptr)), "0x0");
  EXPECT_EQ(debug_addr(reinterpret_cast<const void*>(std::uintptr_t{0xdeadbeef})), "0xdeadbeef");
  EXPECT_EQ(debug_addr(std::uintptr_t{0x00ab}), "0xab");
  EXPECT_EQ(debug_addr(std::numeric_limits<std::uintptr_t>::max()), "0xffffffffffffffff");
}

}  // namespace
}  // namespace velkan
