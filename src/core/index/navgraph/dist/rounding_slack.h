// How far single-precision rounding alone can carry a distance's sum past the bound that exact
// arithmetic keeps it within.
#pragma once

#include <cmath>
#include <cstddef>

namespace velkan {

// Whether a sum of n rounded terms that overshot its bound by excess can owe that to rounding.
// magnitude bounds the sum of the terms' absolute values. Recursive summation errs by at most
// n * 2^-24 times that (to first order); each term's own roundings (product, roots, quotient,
// logarithm) and the single-precision normalisation of the inputs (their own n-term sum, root
// and quotient) add at most as much again with a few units to spare, hence (n + 4) * 2^-23.
// An infinite or NaN magnitude, or a NaN excess, is never explained.
inline bool rounding_explains(float excess, std::size_t n, float magnitude) {
  return std::isfinite(magnitude) &&
         excess <= (static_cast<float>(n) + 4.0f) * 0x1p-23f * magnitude;
}

}  // namespace velkan
