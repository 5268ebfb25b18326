// UTF-8 checking and lossy decoding of the byte texts that callers pass in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkan {

bool utf8_valid(std::string_view bytes);

// Valid UTF-8 comes back unchanged; each maximal subpart of an ill-formed sequence becomes one
// U+FFFD (the Unicode standard's recommended substitution, also the WHATWG decoder's).
std::string utf8_lossy(std::string_view bytes);

}  // namespace velkan

namespace velkan::utf8 {

// Decodes the character at s[i] and moves i past it. A malformed, overlong or surrogate
// sequence moves i by one byte and yields kInvalid.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

inline char32_t decode(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

}  // namespace velkan::utf8
