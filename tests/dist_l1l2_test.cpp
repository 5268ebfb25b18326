/*
 * Tests the L1 and L2 distances over float and integer elements, covering both the full eval and
 * the early-abandoning eval_bounded. Full results are compared bit for bit with hand values and
 * with a reference loop that sums the paired elements in index order from -0.0. The bounded tests
 * check that eval_bounded returns exactly eval's value whenever that value is under the bound, and
 * otherwise a value not under it. Bounds are placed on and next to exact and partial results.
 * DistL2::abandon_threshold is checked to be the least squared sum whose root reaches the bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "dist_test_util.h"

namespace velkan {
namespace {

using testing::bits;
using testing::failure_text;

// Full L1 distance of two vectors through a fresh DistL1, viewing both as spans.
template <class T>
float l1(const std::vector<T>& a, const std::vector<T>& b) {
  return DistL1{}.eval(std::span<const T>(a), std::span<const T>(b));
}
template <class T>
float l2(const std::vector<T>& a, const std::vector<T>& b) {
  return DistL2{}.eval(std::span<const T>(a), std::span<const T>(b));
}

template <class T>
class DistL1L2AllTypes : public ::testing::Test {};
using NumericTypes =
    ::testing::Types<float, std::int32_t, std::uint16_t, std::uint32_t, std::uint8_t>;
TYPED_TEST_SUITE(DistL1L2AllTypes, NumericTypes);

TYPED_TEST(DistL1L2AllTypes, PairsTheShorterLengthAndIsSymmetric) {
  using T = TypeParam;
  // Only the first two elements pair: differences 3 and 4 give L1 7 and L2 5 in either order.
  const std::vector<T> a{1, 2, 3};
  const std::vector<T> b{4, 6};
  EXPECT_SAME_BITS(7.0f, l1(a, b));
  EXPECT_SAME_BITS(5.0f, l2(a, b));
  EXPECT_SAME_BITS(7.0f, l1(b, a));
  EXPECT_SAME_BITS(5.0f, l2(b, a));
}

TYPED_TEST(DistL1L2AllTypes, EmptyPairingIsNegativeZeroEqualVectorsPositiveZero) {
  using T = TypeParam;
  const std::vector<T> empty;
  const std::vector<T> v{5, 5};
  // The sum starts at -0.0, so with no paired elements both distances are -0.0, and sqrt keeps the
  // sign. Equal vectors add +0.0 terms, and -0.0 + 0.0 ends at +0.0.
  EXPECT_SAME_BITS(-0.0f, l1(empty, v));
  EXPECT_SAME_BITS(-0.0f, l2(v, empty));
  EXPECT_SAME_BITS(-0.0f, l2(empty, empty));
  EXPECT_SAME_BITS(0.0f, l1(v, v));
  EXPECT_SAME_BITS(0.0f, l2(v, v));
}

// Elements convert to float first: rounding of large integers, u32 as unsigned, the
// difference never taken in the integer type.
TEST(DistL1L2, IntegerConversionRoundsToNearestFloat) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> ia, ib;
    std::vector<std::uint32_t> ua, ub;
    float expected;
  };
  // 16777217 rounds to 16777216 as float, giving 0. 2147483647 converts to 2^31 while 2147483520
  // is exact, giving 128. int32 min to max spans 2^32, which a 32-bit integer difference could not
  // hold.
  const std::vector<Case> cases = {
      {"u32 above 2^24 rounds", {}, {}, {16777217}, {16777216}, 0.0f},
      {"i32 near max", {2147483647}, {2147483520}, {}, {}, 128.0f},
      {"i32 min to max",
       {std::numeric_limits<std::int32_t>::min()},
       {2147483647},
       {},
       {},
       4294967296.0f},
      {"u32 0 to max", {}, {}, {0}, {4294967295u}, 4294967296.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.ia.empty()) {
      EXPECT_SAME_BITS(c.expected, l1(c.ia, c.ib));
      EXPECT_SAME_BITS(c.expected, l2(c.ia, c.ib));
      EXPECT_SAME_BITS(c.expected, l2(c.ib, c.ia));
    } else {
      EXPECT_SAME_BITS(c.expected, l1(c.ua, c.ub));
      EXPECT_SAME_BITS(c.expected, l2(c.ua, c.ub));
      EXPECT_SAME_BITS(c.expected, l2(c.ub, c.ua));
    }
  }
}

TEST(DistL1L2, SumIsRoundedAfterEveryAdditionInIndexOrder) {
  // 16777216 + 1 rounds back to 16777216 in float, so the ones vanish when the large term comes
  // first. Summed first, they make 2, and 16777218 is representable.
  EXPECT_SAME_BITS(16777216.0f, l1(std::vector<float>{16777216, 1, 1}, {0, 0, 0}));
  EXPECT_SAME_BITS(16777216.0f, l1(std::vector<std::uint32_t>{16777216, 1, 1}, {0, 0, 0}));
  // The other order reaches 16777218.
  EXPECT_SAME_BITS(16777218.0f, l1(std::vector<float>{1, 1, 16777216}, {0, 0, 0}));
}

TEST(DistL1L2, OverflowGivesInfinityForL2Only) {
  const std::vector<float> a{1e20f};
  const std::vector<float> b{0};
  // 1e20 squared exceeds the float range, so L2 overflows to infinity before the root, while L1
  // stays 1e20.
  EXPECT_SAME_BITS(std::numeric_limits<float>::infinity(), l2(a, b));
  EXPECT_SAME_BITS(1e20f, l1(a, b));
}

TEST(DistL1L2, NotANumberFailsL2CheckAndPassesThroughL1) {
  const float inf = std::numeric_limits<float>::infinity();
  // NaN, or infinity minus infinity in the second element, gives a NaN term. L2 asserts a
  // non-negative result, which NaN fails, while L1 returns the NaN.
  const std::vector<std::vector<float>> bad = {{std::nanf("")}, {1, inf}};
  const std::vector<float> other{0, inf};
  for (const auto& a : bad) {
    EXPECT_EQ("assertion failed: norm >= 0.", failure_text([&] { l2(a, other); }));
    EXPECT_TRUE(std::isnan(l1(a, other)));
  }
}

TEST(DistL1L2, MatchesAReferenceLoopOnRandomVectors) {
  std::mt19937 rng(7);
  std::normal_distribution<float> value(0.0f, 100.0f);
  for (int round = 0; round < 200; ++round) {
    std::vector<float> a(rng() % 50), b(rng() % 50);
    for (auto& x : a) x = value(rng);
    for (auto& x : b) x = value(rng);
    // The reference sums start from -0.0 and add in index order, so sign and rounding match what
    // the functors must give.
    float s1 = -0.0f, s2 = -0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      const float d = a[i] - b[i];
      s1 += std::fabs(d);
      s2 += d * d;
    }
    EXPECT_SAME_BITS(s1, l1(a, b));
    EXPECT_SAME_BITS(std::sqrt(s2), l2(a, b));
    EXPECT_SAME_BITS(l1(a, b), l1(b, a));
    EXPECT_SAME_BITS(l2(a, b), l2(b, a));
  }
}

// --- The early-abandoning forms ---

template <class D, class T>
void expect_bounded_agrees(const std::vector<T>& a, const std::vector<T>& b, float bound) {
  // Below the bound, the bounded result must equal eval bit for bit. At or above it, any value
  // that does not compare below the bound passes, and a NaN bound always lands in this branch.
  const std::span<const T> sa(a), sb(b);
  const float exact = D{}.eval(sa, sb);
  const float got = D{}.eval_bounded(sa, sb, bound);
  if (exact < bound) {
    EXPECT_SAME_BITS(exact, got) << " bound " << bound;
  } else {
    EXPECT_FALSE(got < bound) << "exact " << exact << " bound " << bound << " got " << got;
  }
}

template <class D, class T, class Gen>
void check_bounded_random(Gen&& gen, int rounds) {
  std::mt19937 rng(11);
  const float inf = std::numeric_limits<float>::infinity();
  for (int round = 0; round < rounds; ++round) {
    std::vector<T> a(rng() % 40), b(rng() % 40);
    for (auto& x : a) x = gen(rng);
    for (auto& x : b) x = gen(rng);
    const std::span<const T> sa(a), sb(b);
    const float exact = D{}.eval(sa, sb);
    // The bounds straddle the exact result by one ulp and scale it, and add zeros of both signs, a
    // negative value, infinity and NaN.
    std::vector<float> bounds = {exact,
                                 std::nextafter(exact, inf),
                                 std::nextafter(exact, -inf),
                                 exact * 0.5f,
                                 exact * 0.9f,
                                 exact * 1.1f,
                                 0.0f,
                                 -0.0f,
                                 -1.0f,
                                 inf,
                                 std::nanf("")};
    // Bounds equal to a partial result, where a stop decision sits exactly on the boundary.
    for (std::size_t k = 0; k <= std::min(a.size(), b.size()); ++k) {
      // Prefix lengths run from 0 up to the paired length, covering every partial result the loop
      // passes through.
      bounds.push_back(D{}.eval(sa.first(k), sb.first(k)));
    }
    for (float bound : bounds) {
      expect_bounded_agrees<D>(a, b, bound);
    }
  }
}

TEST(DistBounded, AgreesWithEvalBitForBitBelowTheBound) {
  auto small_float = [](std::mt19937& r) {
    return std::uniform_real_distribution<float>(-3.0f, 3.0f)(r);
  };
  // Small whole numbers make exact ties between partial sums and bounds common.
  auto whole_float = [](std::mt19937& r) { return static_cast<float>(r() % 7); };
  auto any_u8 = [](std::mt19937& r) { return static_cast<std::uint8_t>(r()); };
  auto any_i32 = [](std::mt19937& r) { return static_cast<std::int32_t>(r()); };
  auto any_u32 = [](std::mt19937& r) { return static_cast<std::uint32_t>(r()); };
  check_bounded_random<DistL1, float>(small_float, 300);
  check_bounded_random<DistL2, float>(small_float, 300);
  check_bounded_random<DistL1, float>(whole_float, 300);
  check_bounded_random<DistL2, float>(whole_float, 300);
  check_bounded_random<DistL1, std::uint8_t>(any_u8, 300);
  check_bounded_random<DistL2, std::uint8_t>(any_u8, 300);
  // Random int32 and uint32 values exercise conversion of large magnitudes, with the uint32 case
  // run for L2 only.
  check_bounded_random<DistL1, std::int32_t>(any_i32, 100);
  check_bounded_random<DistL2, std::int32_t>(any_i32, 100);
  check_bounded_random<DistL2, std::uint32_t>(any_u32, 100);
}

TEST(DistBounded, StopsReadingOnceTheBoundIsReached) {
  // The fifth element would make the full result NaN; stopping after the first four shows.
  const std::vector<float> va{10.0f, 0.0f, 0.0f, 0.0f, std::nanf(""), 0.0f};
  const std::vector<float> vb(6, 0.0f);
  const std::span<const float> a(va), b(vb);
  // L1 passes 5 after the first element and returns 10. L2 reaches sqrt(100) = 10, which is below
  // neither 5 nor 10, so all three stop before the NaN.
  EXPECT_SAME_BITS(10.0f, DistL1{}.eval_bounded(a, b, 5.0f));
  EXPECT_SAME_BITS(10.0f, DistL2{}.eval_bounded(a, b, 5.0f));
  EXPECT_SAME_BITS(10.0f, DistL2{}.eval_bounded(a, b, 10.0f));
}

TEST(DistBounded, ThresholdIsTheLeastSumWhoseRootReachesTheBound) {
  std::mt19937 rng(5);
  std::vector<float> bounds = {std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::min(),
                               1e-30f,
                               1.0f,
                               2.0f,
                               3.0f,
                               std::nextafter(1.0f, 0.0f),
                               std::numeric_limits<float>::max(),
                               1.9e19f,
                               std::numeric_limits<float>::infinity()};
  for (int i = 0; i < 20000; ++i) {
    // Bit patterns below 0x7f800000, the pattern of +infinity, cover zero and the positive finite
    // floats, subnormals included.
    bounds.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x7f800000u)));
  }
  for (float bound : bounds) {
    if (bound == 0.0f) continue;
    // t must be the least float whose root reaches the bound: sqrt(t) >= bound, and the float just
    // below t has a root under the bound.
    const float t = DistL2::abandon_threshold(bound);
    ASSERT_TRUE(std::sqrt(t) >= bound) << bound;
    // When t is 0 there is no smaller non-negative sum to check.
    if (t > 0.0f) {
      ASSERT_TRUE(std::sqrt(std::nextafter(t, 0.0f)) < bound) << bound;
    }
  }
  // Zero and negative bounds give a threshold of +0, and a NaN bound gives NaN.
  EXPECT_SAME_BITS(0.0f, DistL2::abandon_threshold(0.0f));
  EXPECT_SAME_BITS(0.0f, DistL2::abandon_threshold(-2.0f));
  EXPECT_TRUE(std::isnan(DistL2::abandon_threshold(std::nanf(""))));
}

}  // namespace
}  // namespace velkan
