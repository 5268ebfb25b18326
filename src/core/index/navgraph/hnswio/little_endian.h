// Fixed-width little-endian encoding of the numbers in the dump files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velkan {

// Only 1, 2, 4 or 8-byte numbers, each matching an unsigned type of the same width.
template <class U>
concept DumpNumber = std::is_arithmetic_v<U> &&
    (sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8);

// A float maps to uint32_t, a double to uint64_t.
template <class U>
using BitsOf = std::conditional_t<
    sizeof(U) == 1, std::uint8_t,
    std::conditional_t<sizeof(U) == 2, std::uint16_t,
                       std::conditional_t<sizeof(U) == 4, std::uint32_t, std::uint64_t>>>;

template <DumpNumber U>
void store_le(std::byte* out, U value) {
  auto bits = std::bit_cast<BitsOf<U>>(value);
  // Big-endian hosts reverse the bytes, so 0x01020304 is always stored as 04 03 02 01.
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  std::memcpy(out, &bits, sizeof bits);
}

template <DumpNumber U>
U load_le(const std::byte* in) {
  BitsOf<U> bits;
  // memcpy, not a cast: fields such as the rank at offset 9 are unaligned.
  std::memcpy(&bits, in, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<U>(bits);
}

}  // namespace velkan
