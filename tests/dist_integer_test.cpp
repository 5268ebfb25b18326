/*
 * Tests the integer distance functors Hamming, Jaccard and Levenshtein on vectors of several
 * integer types, going through dist<D, T>, which calls eval on spans of the inputs. Results are
 * compared bit for bit, mostly in both argument orders. Failures are read as assertion text
 * through failure_text. Levenshtein is also checked against a full dynamic-programming matrix
 * built in the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_levenshtein.h"
#include "dist_test_util.h"

namespace velkan {
namespace {

using testing::failure_text;

// Evaluates D on two vectors of element type T through a freshly built functor.
template <class D, class T>
float dist(const std::vector<T>& a, const std::vector<T>& b) {
  return D{}.eval(std::span<const T>(a), std::span<const T>(b));
}

template <class T>
class DistHammingAllTypes : public ::testing::Test {};
using HammingTypes = ::testing::Types<std::int32_t, std::uint16_t, std::uint32_t, std::uint8_t>;
// Runs each typed Hamming test once for every type in HammingTypes.
TYPED_TEST_SUITE(DistHammingAllTypes, HammingTypes);

TYPED_TEST(DistHammingAllTypes, ShareOfDifferingPositions) {
  using V = std::vector<TypeParam>;
  // One of three positions differs, giving 1/3 rounded to float, 0.33333334.
  EXPECT_SAME_BITS(0.33333334f, (dist<DistHamming>(V{1, 2, 3}, V{1, 5, 3})));
  EXPECT_SAME_BITS(0.0f, (dist<DistHamming>(V{4, 5}, V{4, 5})));
  EXPECT_SAME_BITS(1.0f, (dist<DistHamming>(V{1, 2}, V{3, 4})));
}

TYPED_TEST(DistHammingAllTypes, UnequalOrEmptyVectorsFailBeforeReading) {
  using V = std::vector<TypeParam>;
  // Lengths must match and be non-zero. The length check comes first, so only two empty vectors
  // reach the separate non-empty check.
  EXPECT_EQ("assertion failed: `(left == right)`\n  left: `3`,\n right: `1`", failure_text([] {
              dist<DistHamming>(V{1, 2, 3}, V{1});
            }));
  EXPECT_EQ("assertion failed: `(left == right)`\n  left: `0`,\n right: `2`", failure_text([] {
              dist<DistHamming>(V{}, V{1, 2});
            }));
  EXPECT_EQ("assertion failed: va.len() > 0", failure_text([] { dist<DistHamming>(V{}, V{}); }));
}

TEST(DistHamming, NegativeI32ValuesCompareAsValues) {
  // -1 compares equal to -1, so only the second position differs, giving 1/2.
  EXPECT_SAME_BITS(0.5f, (dist<DistHamming, std::int32_t>({-1, 0}, {-1, 1})));
}

TEST(DistJaccard, Results) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> a, b;
    float expected;
  };
  // Results here equal 1 minus the sum of element minima over the sum of maxima. For {1,2,3} and
  // {3,2,1} that is 1 - 4/8 = 0.5, and for {1,2} and {1,0} it is 1 - 1/3. All-zero, empty and
  // one-sided empty inputs give 0, and elements beyond the shorter length are ignored.
  const std::vector<Case> cases = {
      {"minima 4 maxima 8", {1, 2, 3}, {3, 2, 1}, 0.5f},
      {"quotient in double", {1, 2}, {1, 0}, 0.6666667f},
      {"disjoint", {255}, {0}, 1.0f},
      {"all zero", {0, 0}, {0, 0}, 0.0f},
      {"empty", {}, {}, 0.0f},
      {"one empty", {}, {3}, 0.0f},
      {"paired elements only", {1, 2}, {1, 2, 9}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_SAME_BITS(c.expected, dist<DistJaccard>(c.a, c.b));
    EXPECT_SAME_BITS(c.expected, dist<DistJaccard>(c.b, c.a));
    // The same rows widened to uint16 must give identical bits, so the result does not depend on
    // element width.
    const std::vector<std::uint16_t> a16(c.a.begin(), c.a.end()), b16(c.b.begin(), c.b.end());
    EXPECT_SAME_BITS(c.expected, dist<DistJaccard>(a16, b16));
  }
}

TEST(DistJaccard, U32SumsDoNotWrapAndCompareUnsigned) {
  using V = std::vector<std::uint32_t>;
  // The maxima sum to 2 * 4294967295, beyond uint32 range, so the sums cannot be kept in 32 bits.
  // Minima 4294967295 over maxima 8589934590 give 1 - 0.5 = 0.5.
  EXPECT_SAME_BITS(0.5f, (dist<DistJaccard>(V{4294967295u, 4294967295u}, V{0, 4294967295u})));
  // 0x80000000 must compare as the larger value: a minimum of 2^30 over a maximum of 2^31 gives
  // 0.5.
  EXPECT_SAME_BITS(0.5f, (dist<DistJaccard>(V{0x80000000u}, V{0x40000000u})));
}

TEST(DistLevenshtein, Results) {
  using V = std::vector<std::uint16_t>;
  struct Case {
    V a, b;
    float expected;
  };
  // The first row needs three edits, two substitutions and one insertion, while {1,2} to {2,1}
  // needs two. Disjoint sequences of lengths 3 and 5 need five, and the largest uint16 value acts
  // as an ordinary symbol.
  const std::vector<Case> cases = {
      {{11, 9, 20, 20, 5, 14}, {19, 9, 20, 20, 9, 14, 7}, 3.0f},
      {{1, 2}, {2, 1}, 2.0f},
      {{}, {1, 2, 3}, 3.0f},
      {{}, {}, 0.0f},
      {{1, 2, 3, 4}, {2, 3}, 2.0f},
      {{1, 2, 3}, {4, 5, 6, 7, 8}, 5.0f},
      {{0xffff, 1}, {0xffff, 1}, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_SAME_BITS(c.expected, dist<DistLevenshtein>(c.a, c.b));
    EXPECT_SAME_BITS(c.expected, dist<DistLevenshtein>(c.b, c.a));
  }
}

TEST(DistLevenshtein, MatchesFullMatrixOnRandomSequences) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    // Random lengths from 0 to 11 over a three-symbol alphabet give frequent matches and some
    // empty sequences.
    std::vector<std::uint16_t> a(rng() % 12), b(rng() % 12);
    for (auto& x : a) x = static_cast<std::uint16_t>(rng() % 3);
    for (auto& x : b) x = static_cast<std::uint16_t>(rng() % 3);
    // In the reference matrix, d[i][j] is the edit distance between the first i elements of a and
    // the first j of b. Row 0 and column 0 count pure deletions or insertions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min(
            {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      }
    }
    EXPECT_SAME_BITS(static_cast<float>(d[a.size()][b.size()]), dist<DistLevenshtein>(a, b));
  }
}

}  // namespace
}  // namespace velkan
