#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>

namespace velkan {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at bytes[at], or 0 when the sequence there is
// ill-formed; then *maximal_subpart receives the length of the prefix to replace (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t* maximal_subpart) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) return 1;
  std::size_t trailing = 0;
  // The allowed range of the second byte excludes overlong forms, surrogates and code
  // points above U+10FFFF; later bytes are plain continuations.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *maximal_subpart = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (at + k >= bytes.size()) {
      *maximal_subpart = k;
      return 0;
    }
    const auto byte = static_cast<std::uint8_t>(bytes[at + k]);
    if (byte < low || byte > high) {
      *maximal_subpart = k;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return trailing + 1;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  std::size_t at = 0;
  std::size_t subpart = 0;
  while (at < bytes.size()) {
    const std::size_t length = sequence_length(bytes, at, &subpart);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t subpart = 0;
    const std::size_t length = sequence_length(bytes, at, &subpart);
    if (length == 0) {
      out += kReplacement;
      at += subpart;
    } else {
      out += bytes.substr(at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace velkan
