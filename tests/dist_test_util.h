// Helpers for exact comparisons of distance results.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "platform/failure.h"

namespace velkan::testing {

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Same bits, so +0.0 and -0.0 differ and NaN equals NaN of the same payload.
#define EXPECT_SAME_BITS(expected, actual)                                      \
  EXPECT_EQ(::velkan::testing::bits(expected), ::velkan::testing::bits(actual)) \
      << "expected " << (expected) << ", got " << (actual)

// Runs f and returns the text of the InvariantFailure it throws ("" when it throws none).
template <class F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const InvariantFailure& e) {
    return e.what();
  }
  return "";
}

}  // namespace velkan::testing
