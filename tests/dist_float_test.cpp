/*
 * Tests the float distance functors (cosine, dot, Hellinger, Jeffreys, Jensen-Shannon) both
 * directly and through an Hnsw index. Direct checks go through dist<D>, which builds a default D
 * and calls eval on spans, and expect_exact compares bit patterns in both argument orders.
 * Randomised tests with fixed seeds show that rounding near the edges of each measure yields a
 * small non-negative result. Failing inputs produce assertion text captured by failure_text. Index
 * tests insert vectors and search them, checking that reported distances are non-negative.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/index/navgraph/dist/dist_cosine.h"
#include "core/index/navgraph/dist/dist_dot.h"
#include "core/index/navgraph/dist/dist_hellinger.h"
#include "core/index/navgraph/dist/dist_jeffreys.h"
#include "core/index/navgraph/dist/dist_jensen_shannon.h"
#include "core/index/navgraph/hnsw/hnsw.h"
#include "dist_test_util.h"
#include "dump_fixture.h"

namespace velkan {
namespace {

using testing::failure_text;
using Vec = std::vector<float>;

// Each call builds a new D and views both vectors as spans, so no functor state carries between
// calls.
template <class D>
float dist(const Vec& a, const Vec& b) {
  return D{}.eval(std::span<const float>(a), std::span<const float>(b));
}

struct ExactCase {
  const char* what;
  Vec a, b;
  float expected;
};

// Checks each case bit for bit, so a -0.0 or a result one ulp off fails. Passing symmetric=false
// skips the swapped call.
template <class D>
void expect_exact(const std::vector<ExactCase>& cases, bool symmetric = true) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_SAME_BITS(c.expected, dist<D>(c.a, c.b));
    if (symmetric) {
      EXPECT_SAME_BITS(c.expected, dist<D>(c.b, c.a));
    }
  }
}

// These cases fix the edge behaviour: a zero norm or empty input gives 0, and elements beyond the
// shorter vector are ignored. Parallel vectors whose value would round below zero give exactly 0.
TEST(DistCosine, ExactResults) {
  expect_exact<DistCosine>({
      {"orthogonal", {1, 0}, {0, 1}, 1.0f},
      {"opposite", {1, 2}, {-1, -2}, 2.0f},
      {"zero norm", {0, 0}, {1, 1}, 0.0f},
      {"empty", {}, {}, 0.0f},
      {"norms over paired elements only", {1, 0, 5}, {1, 0}, 0.0f},
      {"product of norms overflows", {1e10f, 1e10f}, {1e10f, 1e10f}, 1.0f},
      {"parallel, rounding below zero", {1, 0, 2}, {0.7f, 0, 1.4f}, 0.0f},
      {"tiny norms, product underflows", {1e-12f, 1e-12f}, {1e-12f, 1e-12f}, 0.0f},
      {"tiny orthogonal norms", {1e-12f, 0}, {0, 1e-12f}, 1.0f},
  });
}

TEST(DistCosine, VectorWithItselfIsExactlyZero) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 30, so both single-element and longer sums are exercised.
    Vec v(1 + rng() % 30);
    for (auto& x : v) x = value(rng);
    EXPECT_SAME_BITS(0.0f, dist<DistCosine>(v, v));
  }
}

// A vector and a multiple of it: the distance is 0 up to rounding, never below.
TEST(DistCosine, ParallelVectorsNeverGoBelowZero) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  std::uniform_real_distribution<float> factor(0.01f, 100.0f);
  int rounded_up = 0;
  for (int round = 0; round < 2000; ++round) {
    Vec a(1 + rng() % 40);
    for (auto& x : a) x = value(rng);
    Vec b = a;
    const float c = factor(rng);
    for (auto& x : b) x *= c;
    const float d = dist<DistCosine>(a, b);
    EXPECT_GE(d, 0.0f);
    EXPECT_LT(d, 1e-5f);
    // Counts results strictly above 0, showing that upward rounding is passed through and not
    // clamped to 0.
    rounded_up += d > 0.0f;
  }
  EXPECT_GT(rounded_up, 0);  // some land above 0 and are kept as they are
}

TEST(DistCosine, ParallelVectorsInsertAndSearch) {
  // Three of the vectors are parallel and one is orthogonal, so searches compare near-zero cosine
  // distances inside the index.
  Hnsw<float, DistCosine> index(16, 10, 16, 32, DistCosine{});
  const std::vector<Vec> data = {{1, 0, 2}, {0.7f, 0, 1.4f}, {0, 1, 0}, {3, 0, 6}};
  for (std::size_t i = 0; i < data.size(); ++i) index.insert(data[i], i);
  for (const Vec& v : data) {
    for (const Neighbour& h : index.search(v, 4, 4)) EXPECT_GE(h.distance, 0.0f);
  }
}

// An infinite element must give NaN. The clamping that turns rounding below zero into 0 does not
// cover it.
TEST(DistCosine, InfiniteElementsStayNan) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(dist<DistCosine>({inf, 1}, {1, 1})));
  EXPECT_TRUE(std::isnan(dist<DistCosine>({1, 1}, {-inf, 1})));
}

TEST(DistDot, ExactResults) {
  // Orthogonal and empty inputs give 1 and a unit vector with itself gives 0, which matches 1
  // minus the dot product. A product that rounds just above 1 gives 0 rather than a negative
  // value.
  expect_exact<DistDot>({
      {"orthogonal", {1, 0}, {0, 1}, 1.0f},
      {"itself", {1, 0}, {1, 0}, 0.0f},
      {"empty", {}, {}, 1.0f},
      {"paired elements only", {1, 0, 7}, {1, 0}, 0.0f},
      // The product with itself rounds to 1 + 2^-23.
      {"unit length up to rounding",
       {2.0f / 3.0f, 2.0f / 3.0f, 1.0f / 3.0f},
       {2.0f / 3.0f, 2.0f / 3.0f, 1.0f / 3.0f},
       0.0f},
  });
}

// Vectors divided by their norm, all in single precision.
std::vector<Vec> normalised_vectors(std::size_t count, std::size_t dim, unsigned seed) {
  // All vectors come from one generator seeded with seed, so the same seed always gives the same
  // data.
  std::mt19937 rng(seed);
  std::vector<Vec> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(testing::unit_vector(rng, dim));
  return out;
}

TEST(DistDot, UnitVectorsNormalisedInSinglePrecisionAreSearchable) {
  const std::vector<Vec> data = normalised_vectors(1000, 24, 5);
  int above_one = 0;
  for (const Vec& v : data) {
    // Recomputes the squared norm with a single-precision loop. When it exceeds 1 the distance
    // must be exactly 0; otherwise it must be exactly 1 - s.
    float s = 0.0f;
    for (float x : v) s += x * x;
    above_one += s > 1.0f;
    EXPECT_SAME_BITS(s > 1.0f ? 0.0f : 1.0f - s, dist<DistDot>(v, v));
  }
  EXPECT_GT(above_one, 200);  // the case is common, not contrived
  // After clamping, every vector must be searchable, with all five hits carrying non-negative
  // distances.
  Hnsw<float, DistDot> index(16, data.size(), 16, 64, DistDot{});
  for (std::size_t i = 0; i < data.size(); ++i) index.insert(data[i], i);
  for (const Vec& v : data) {
    const std::vector<Neighbour> hits = index.search(v, 5, 32);
    ASSERT_EQ(hits.size(), 5u);
    for (const Neighbour& h : hits) EXPECT_GE(h.distance, 0.0f);
  }
}

TEST(DistDot, VectorsOutsideUnitLengthStillFail) {
  const float inf = std::numeric_limits<float>::infinity();
  // Scaling a unit vector by 1.001 pushes its product with itself to about 1.002, beyond what
  // rounding explains.
  const Vec long_unit = [] {
    Vec v = normalised_vectors(1, 1000, 9)[0];
    for (float& x : v) x *= 1.001f;
    return v;
  }();
  // Each pair must fail the dot >= 0 assertion. The pairs give products clearly above 1, NaN,
  // infinity, and 1e20 squared, which overflows float.
  const std::vector<std::pair<Vec, Vec>> bad = {
      {{2, 0}, {1, 0}},       {{0.6f, 0.8f}, {0.6f * 1.00001f, 0.8f * 1.00001f}},
      {long_unit, long_unit}, {{std::nanf("")}, {std::nanf("")}},
      {{inf}, {1}},           {{1e20f}, {1e20f}},
  };
  for (const auto& [a, b] : bad) {
    // The streamed size and first element identify the failing pair, since the pairs differ in
    // length.
    EXPECT_EQ("assertion failed: dot >= 0.", failure_text([&] { dist<DistDot>(a, b); }))
        << a.size() << " elements, first " << a[0];
  }
}

// Disjoint inputs give 1 and a distribution with itself gives 0. A sum that rounds just below 1
// leaves a small positive result such as 2^-12, which is kept rather than rounded to 0.
TEST(DistHellinger, ExactResults) {
  // (1 + 2^-19) with itself leaves t = -2^-20, inside the tolerance.
  expect_exact<DistHellinger>({
      {"disjoint", {1, 0}, {0, 1}, 1.0f},
      {"uniform with itself", {0.25f, 0.25f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.25f, 0.25f}, 0.0f},
      {"root of one half rounds low", {0.5f, 0.5f}, {0.5f, 0.5f}, 0x1p-12f},
      {"empty", {}, {}, 1.0f},
      {"slightly above one tolerated", {0x1.00001p+0f}, {0x1.00001p+0f}, 0.0f},
  });
}

TEST(DistHellinger, CheckRejectsSumsAboveToleranceAndNegativeElements) {
  // Every rejected input gives the same assertion text, which shows the 0.000001 tolerance.
  const std::string text = "assertion failed: 1. - dist >= -0.000001";
  const std::vector<std::pair<Vec, Vec>> bad = {
      {{0x1.000022p+0f}, {0x1.000022p+0f}},  // t = -2^-19
      {{1.5f}, {1.5f}},
      {{-0.25f, 0.5f}, {0.25f, 0.5f}},  // sqrt of a negative element is NaN
  };
  for (const auto& [a, b] : bad) {
    EXPECT_EQ(text, failure_text([&] { dist<DistHellinger>(a, b); }));
  }
}

// Long distributions normalised in single precision exceed 1 + 0.000001 with themselves by
// rounding alone (about one in five at 4096 elements).
TEST(DistHellinger, LongDistributionsNormalisedInSinglePrecisionGiveZero) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (int round = 0; round < 200; ++round) {
    // Draws 4096 uniform weights and divides by their float total, so the elements sum to 1 only
    // up to single-precision rounding.
    Vec a(4096);
    float total = 0.0f;
    for (auto& e : a) total += e = value(rng);
    for (auto& e : a) e /= total;
    const float d = dist<DistHellinger>(a, a);
    EXPECT_GE(d, 0.0f);
    EXPECT_LE(d, 0.005f);  // the root of what rounding leaves below 1
    // Beyond what rounding explains: the check still fails.
    for (auto& e : a) e *= 1.001f;
    EXPECT_EQ("assertion failed: 1. - dist >= -0.000001",
              failure_text([&] { dist<DistHellinger>(a, a); }));
  }
}

TEST(DistJeffreys, Results) {
  // Identical inputs, the pair -1 and -2, and empty input all give exactly 0.
  expect_exact<DistJeffreys>({
      {"itself", {0.1f, 0.3f, 0.6f}, {0.1f, 0.3f, 0.6f}, 0.0f},
      {"raised to epsilon", {-1}, {-2}, 0.0f},
      {"empty", {}, {}, 0.0f},
  });
  // Disjoint distributions give about 138.155, large but finite, so zero elements do not produce
  // infinity.
  EXPECT_NEAR(138.155f, dist<DistJeffreys>({1, 0}, {0, 1}), 1e-3f);
  EXPECT_NEAR(1.66355f, dist<DistJeffreys>({0.2f, 0.8f}, {0.8f, 0.2f}), 1e-5f);
  // Only the paired elements count.
  EXPECT_EQ(dist<DistJeffreys>({0.2f, 0.8f}, {0.8f, 0.2f}),
            dist<DistJeffreys>({0.2f, 0.8f, 5.0f}, {0.8f, 0.2f}));
}

TEST(DistJensenShannon, Results) {
  // Zero elements on both sides give 0 rather than NaN, as does empty input.
  expect_exact<DistJensenShannon>({
      {"itself", {0.1f, 0.3f, 0.6f}, {0.1f, 0.3f, 0.6f}, 0.0f},
      {"empty", {}, {}, 0.0f},
      {"zeros on both sides", {0, 0}, {0, 0}, 0.0f},
  });
  EXPECT_NEAR(0.832555f, dist<DistJensenShannon>({1, 0}, {0, 1}), 1e-6f);
  EXPECT_NEAR(0.439027f, dist<DistJensenShannon>({0.2f, 0.8f}, {0.8f, 0.2f}), 1e-6f);
}

// (0.7, 0.3) and the distribution one ulp away sum to -0x1.666664p-25 with glibc's logf.
TEST(DistJensenShannon, NearlyEqualDistributionsGiveZeroNotNan) {
  // p and q differ by one ulp in their first element, with their second elements taken as 1 minus
  // each.
  const float x = 0.7f;
  const float y = std::nextafter(x, 1.0f);
  const Vec p{x, 1.0f - x}, q{y, 1.0f - y};
  for (float d : {dist<DistJensenShannon>(p, q), dist<DistJensenShannon>(q, p)}) {
    EXPECT_GE(d, 0.0f);
    EXPECT_LE(d, 0x1p-11f);
  }
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (int round = 0; round < 3000; ++round) {
    Vec a(1 + rng() % 100), b;
    float total = 0.0f;
    for (auto& e : a) total += e = value(rng);
    for (auto& e : a) {
      e /= total;
      // Each element of b moves one ulp up or down at random, so b is not exactly normalised and
      // sums can round below zero. The result must still be small and non-negative.
      b.push_back(rng() % 2 ? std::nextafter(e, 1.0f) : std::nextafter(e, 0.0f));
    }
    const float d = dist<DistJensenShannon>(a, b);
    ASSERT_GE(d, 0.0f) << a.size() << " elements, round " << round;
    EXPECT_LE(d, 0x1p-10f);
  }
}

TEST(DistJensenShannon, NearlyEqualDistributionsAreSearchable) {
  // Each inserted distribution has a one-ulp neighbour used as a query, its direction alternating
  // with the index parity.
  Hnsw<float, DistJensenShannon> index(8, 100, 16, 32, DistJensenShannon{});
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<Vec> near;
  for (std::uint64_t i = 0; i < 100; ++i) {
    Vec a(10), b;
    float total = 0.0f;
    for (auto& e : a) total += e = value(rng);
    for (auto& e : a) {
      e /= total;
      b.push_back(std::nextafter(e, i % 2 ? 1.0f : 0.0f));
    }
    index.insert(a, i);
    near.push_back(b);
  }
  for (const Vec& b : near) {
    for (const Neighbour& h : index.search(b, 3, 16)) EXPECT_GE(h.distance, 0.0f);
  }
  // Outside the limits the distance stays NaN and the search still refuses it.
  Vec bad = near[0];
  // One infinite element makes the distance NaN. The search then fails its own non-negative check
  // instead of admitting the NaN.
  bad[0] = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(dist<DistJensenShannon>(bad, near[1])));
  EXPECT_EQ("assertion failed: f_pt.dist_to_ref >= 0.",
            failure_text([&] { index.search(bad, 3, 16); }));
}

TEST(DistJensenShannon, UnequalLengthsFailWithBothLengthsFirstVectorFirst) {
  // The failure message lists the first vector's length as left and the second's as right,
  // including when one side is empty.
  EXPECT_EQ("assertion failed: `(left == right)`\n  left: `2`,\n right: `3`", failure_text([] {
              dist<DistJensenShannon>({1, 0}, {0, 1, 0});
            }));
  EXPECT_EQ("assertion failed: `(left == right)`\n  left: `1`,\n right: `0`",
            failure_text([] { dist<DistJensenShannon>({1}, {}); }));
}

}  // namespace
}  // namespace velkan
