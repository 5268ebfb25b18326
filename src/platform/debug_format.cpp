#include "platform/debug_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/utf8.h"

namespace velkan {

namespace {

// Shortest round-trip digits of a finite, non-zero, positive float and the decimal exponent
// of its first digit: value = d.ddd * 10^exponent.
void shortest_digits(float magnitude, std::string& digits, int& exponent) {
  char text[32];
  // Scientific to_chars without a precision gives the shortest digits that read back as the same
  // float. For example, 0.00012f comes out as 1.2e-04, which gives digits 12 and exponent -4.
  const auto result =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  const std::string_view sci(text, static_cast<std::size_t>(result.ptr - text));
  const std::size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const std::string_view exp_text = sci.substr(e + 1);
  const bool negative = exp_text.front() == '-';
  int value = 0;
  // The exponent in this output always carries a sign, and from_chars accepts no plus sign, so
  // parsing starts one character past the sign.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), value);
  exponent = negative ? -value : value;
}

bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF);
}

// Control, format, separator (other than the blank), private-use and non-characters.
bool is_non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return true;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return true;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F) return true;
  if (c == 0x180E || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  // The mask catches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFF.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
  return c >= 0xE0000 && c <= 0xE007F;
}

// Encodes one code point in one to four UTF-8 bytes, choosing the length by the code point's
// range.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string debug_f32(float value) {
  if (std::isnan(value)) return "NaN";
  std::string out = std::signbit(value) ? "-" : "";
  const float magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return out + "inf";
  if (magnitude == 0.0f) return out + "0.0";

  std::string digits;
  int exponent = 0;
  shortest_digits(magnitude, digits, exponent);
  // Exponent form puts the first digit before the point: 1e-5f gives 1e-5 and 1.5e20f gives
  // 1.5e20, with no plus sign or zero padding on the exponent.
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    // When there are fewer digits than integer places, zeros fill the gap: 100.0f has digits 1 and
    // exponent 2, giving 100.0. Otherwise the digits split after the integer places: 1234.5f
    // splits 12345 after four, giving 1234.5.
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  }
  return out;
}

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // decode reads the code point at i and moves i past it; this is the loop's only step.
    char32_t c = utf8::decode(text, i);
    // Bytes that do not decode are shown as U+FFFD, the replacement character.
    if (c == utf8::kInvalid) c = 0xFFFD;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_non_printable(c) || is_combining_mark(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_addr(const void* address) {
  return debug_addr(reinterpret_cast<std::uintptr_t>(address));
}

std::string debug_addr(std::uintptr_t address) { return fmt::format("0x{:x}", address); }

}  // namespace velkan
