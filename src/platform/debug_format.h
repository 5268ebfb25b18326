// Debug text forms used in log messages: floats in their shortest round-trip form,
// quoted and escaped texts, function addresses. PointId has its own formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velkan {

// Shortest decimal that reads back as the same float, always with a digit after the point
// (1.0), exponent form when the magnitude is non-zero and below 1e-4 or at least 1e16
// (1e-5, 1e16, 1.5e20), NaN, inf, -inf.
std::string debug_f32(float value);

// A text between double quotes; backslash before a double quote or backslash; tab, CR, LF,
// NUL as \t \r \n \0; other non-printable characters and combining marks as \u{hex}.
std::string debug_str(std::string_view text);

// 0x followed by lower-case hexadecimal digits without leading zeros.
std::string debug_addr(const void* address);
std::string debug_addr(std::uintptr_t address);

// A list: its elements between square brackets, separated by a comma and a blank; floats in
// their debug form, integers in decimal.
template <class T>
std::string debug_list(std::span<const T> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    if constexpr (std::is_same_v<T, float>) {
      out += debug_f32(values[i]);
    } else {
      out += fmt::to_string(+values[i]);
    }
  }
  return out + "]";
}

// Wrapper that formats a float in its debug form with fmt: fmt::format("{}", DebugF32{x}).
struct DebugF32 {
  float value;
};

}  // namespace velkan

template <>
struct fmt::formatter<velkan::DebugF32> : fmt::formatter<std::string_view> {
  auto format(velkan::DebugF32 v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velkan::debug_f32(v.value), ctx);
  }
};
