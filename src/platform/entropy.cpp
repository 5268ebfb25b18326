/*
 * Reads a 32-byte key from an entropy source, which is getentropy by default. If the source
 * returns nonzero, the code prints the system's error text on standard error and aborts the
 * process.
 */
#include "platform/entropy.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velkan {

namespace detail {
std::array<std::uint8_t, 32> entropy_key_from(EntropySource source) {
  std::array<std::uint8_t, 32> key{};
  if (source(key.data(), key.size()) != 0) {
    // errno is saved first because fprintf may change it.
    const int error = errno;
    std::fprintf(stderr, "could not read entropy from the operating system: %s\n",
                 std::strerror(error));
    std::abort();
  }
  return key;
}
}  // namespace detail

std::array<std::uint8_t, 32> entropy_key() {
  return detail::entropy_key_from(
      [](void* buffer, std::size_t length) { return ::getentropy(buffer, length); });
}

}  // namespace velkan
