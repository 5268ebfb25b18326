// Equality check between two values whose failure text shows both sides.
#pragma once

#include <fmt/format.h>

#include "platform/failure.h"

namespace velkan {

template <class L, class R>
[[noreturn, gnu::cold, gnu::noinline]] void fail_check_eq(const L& left, const R& right) {
  fail_invariant(
      fmt::format("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`", left, right));
}

}  // namespace velkan

// Checks that two values are equal; the failure text gives the left value, then the right.
#define VELKAN_CHECK_EQ(left, right)                        \
  do {                                                      \
    const auto& velkan_left_ = (left);                      \
    const auto& velkan_right_ = (right);                    \
    if (!(velkan_left_ == velkan_right_)) [[unlikely]] {    \
      ::velkan::fail_check_eq(velkan_left_, velkan_right_); \
    }                                                       \
  } while (0)
