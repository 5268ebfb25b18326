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
#include "dist_test_util.h"

namespace velkan {
namespace {

using testing::failure_text;
using Vec = std::vector<float>;

template <class D>
float dist(const Vec& a, const Vec& b) {
  return D{}.eval(std::span<const float>(a), std::span<const float>(b));
}

struct ExactCase {
  const char* what;
  Vec a, b;
  float expected;
};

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

TEST(DistCosine, ExactResults) {
  expect_exact<DistCosine>({
      {"orthogonal", {1, 0}, {0, 1}, 1.0f},
      {"opposite", {1, 2}, {-1, -2}, 2.0f},
      {"zero norm", {0, 0}, {1, 1}, 0.0f},
      {"empty", {}, {}, 0.0f},
      {"norms over paired elements only", {1, 0, 5}, {1, 0}, 0.0f},
      {"product of norms overflows", {1e10f, 1e10f}, {1e10f, 1e10f}, 1.0f},
      {"parallel, rounding below zero", {1, 0, 2}, {0.7f, 0, 1.4f}, -0x1p-23f},
  });
}

TEST(DistCosine, VectorWithItselfIsExactlyZero) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (int round = 0; round < 200; ++round) {
    Vec v(1 + rng() % 30);
    for (auto& x : v) x = value(rng);
    EXPECT_SAME_BITS(0.0f, dist<DistCosine>(v, v));
  }
}

TEST(DistDot, ExactResultsAndCheck) {
  expect_exact<DistDot>({
      {"orthogonal", {1, 0}, {0, 1}, 1.0f},
      {"itself", {1, 0}, {1, 0}, 0.0f},
      {"empty", {}, {}, 1.0f},
      {"paired elements only", {1, 0, 7}, {1, 0}, 0.0f},
  });
  const Vec v{2.0f / 3.0f, 2.0f / 3.0f, 1.0f / 3.0f};
  EXPECT_EQ("assertion failed: dot >= 0.", failure_text([&] { dist<DistDot>(v, v); }));
  const Vec nan{std::nanf("")};
  EXPECT_EQ("assertion failed: dot >= 0.", failure_text([&] { dist<DistDot>(nan, nan); }));
}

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

TEST(DistJeffreys, Results) {
  expect_exact<DistJeffreys>({
      {"itself", {0.1f, 0.3f, 0.6f}, {0.1f, 0.3f, 0.6f}, 0.0f},
      {"raised to epsilon", {-1}, {-2}, 0.0f},
      {"empty", {}, {}, 0.0f},
  });
  EXPECT_NEAR(138.155f, dist<DistJeffreys>({1, 0}, {0, 1}), 1e-3f);
  EXPECT_NEAR(1.66355f, dist<DistJeffreys>({0.2f, 0.8f}, {0.8f, 0.2f}), 1e-5f);
  // Only the paired elements count.
  EXPECT_EQ(dist<DistJeffreys>({0.2f, 0.8f}, {0.8f, 0.2f}),
            dist<DistJeffreys>({0.2f, 0.8f, 5.0f}, {0.8f, 0.2f}));
}

TEST(DistJensenShannon, Results) {
  expect_exact<DistJensenShannon>({
      {"itself", {0.1f, 0.3f, 0.6f}, {0.1f, 0.3f, 0.6f}, 0.0f},
      {"empty", {}, {}, 0.0f},
      {"zeros on both sides", {0, 0}, {0, 0}, 0.0f},
  });
  EXPECT_NEAR(0.832555f, dist<DistJensenShannon>({1, 0}, {0, 1}), 1e-6f);
  EXPECT_NEAR(0.439027f, dist<DistJensenShannon>({0.2f, 0.8f}, {0.8f, 0.2f}), 1e-6f);
}

TEST(DistJensenShannon, UnequalLengthsFailWithBothLengthsFirstVectorFirst) {
  EXPECT_EQ("assertion failed: `(left == right)`\n  left: `2`,\n right: `3`", failure_text([] {
              dist<DistJensenShannon>({1, 0}, {0, 1, 0});
            }));
  EXPECT_EQ("assertion failed: `(left == right)`\n  left: `1`,\n right: `0`",
            failure_text([] { dist<DistJensenShannon>({1}, {}); }));
}

}  // namespace
}  // namespace velkan
