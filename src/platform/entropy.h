// Keys for the random sources, read from the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velkan {

// 32 bytes from getentropy(). A failure prints the system's error text on standard error and
// aborts the process: no generator can be keyed without it, and nothing is retried.
std::array<std::uint8_t, 32> entropy_key();

namespace detail {
// Same as entropy_key() with the source replaceable, so that the failure path can be tested.
using EntropySource = int (*)(void* buffer, std::size_t length);
std::array<std::uint8_t, 32> entropy_key_from(EntropySource source);
}  // namespace detail

}  // namespace velkan
