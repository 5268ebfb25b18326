/*
 * Checks that entropy_key gives a new key per call and that a failing source aborts, reporting the
 * system error text.
 */
#include "platform/entropy.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velkan {
namespace {

TEST(Entropy, KeysAreFreshEachTime) { EXPECT_NE(entropy_key(), entropy_key()); }

TEST(EntropyDeathTest, FailureAbortsWithTheSystemErrorText) {
  // Fails with EIO.
  const detail::EntropySource failing = [](void*, std::size_t) {
    errno = EIO;
    return -1;
  };
  EXPECT_DEATH(detail::entropy_key_from(failing),
               "could not read entropy from the operating system: Input/output error");
}

}  // namespace
}  // namespace velkan
