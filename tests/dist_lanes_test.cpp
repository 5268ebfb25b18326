// Many vectors at once, on every path this processor runs, against the plain one-at-a-time loop
// (eval) on the same inputs: the same bits below the bound, never below it above, the same
// accept/reject outcome as eval_until, and the check of the L2 root where a sum is NaN.
#include "core/index/navgraph/dist/dist_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "dist_test_util.h"

namespace velkan {
namespace {

using testing::failure_text;

constexpr float kInf = std::numeric_limits<float>::infinity();

// How the elements of a group are drawn.
enum class Mix { spread, ties, edges };

template <class T>
T draw(std::mt19937& rng, Mix mix) {
  const std::uint32_t r = rng();
  if (mix == Mix::ties) return static_cast<T>(r % 3);
  if constexpr (std::is_same_v<T, float>) {
    if (mix == Mix::edges) {
      const float edge[] = {-0.0f, 0.0f,   kInf,   -kInf, std::nanf(""),
                            1e20f, -1e20f, 1e-40f, 3.0f,  -3.0f};
      if (r % 16 == 0) return edge[(r >> 4) % 10];
    }
    return std::normal_distribution<float>(0.0f, 10.0f)(rng);
  } else {
    if (mix == Mix::edges) {
      // Magnitudes where a conversion to float rounds, and the extremes of the type.
      const std::uint64_t edge[] = {16777216,   16777217,   16777219, 2147483520,
                                    2147483647, 4294967295, 0,        1};
      if (r % 4 == 0) return static_cast<T>(edge[(r >> 2) % 8]);
      if (r % 4 == 1) return static_cast<T>(-static_cast<std::int64_t>(edge[(r >> 2) % 8]));
    }
    return static_cast<T>(r);
  }
}

// The plain loop's result for a against b over n elements; NaN where its root check fails.
template <class D, class T>
float plain(const std::vector<T>& a, const T* b, std::size_t n, bool& failed) {
  float result = 0.0f;
  const std::string failure = failure_text(
      [&] { result = D{}.eval(std::span<const T>(a).first(n), std::span<const T>(b, n)); });
  if (failure.empty()) return result;
  EXPECT_EQ("assertion failed: norm >= 0.", failure);
  failed = true;
  return std::numeric_limits<float>::quiet_NaN();
}

// A path, or none for the default choice of kernels (by the size of the group).
using Path = std::optional<LanePath>;

template <class D, class T>
void many(const D& d, Path path, std::span<const T> a, const T* const* b, std::size_t count,
          std::size_t n, float stop, float* out) {
  if (path) {
    d.eval_until_many(*path, a, b, count, n, stop, out);
  } else {
    d.eval_until_many(a, b, count, n, stop, out);
  }
}

template <class D, class T>
void check_group(Path path, const std::vector<T>& query, const std::vector<const T*>& b,
                 std::size_t n, float bound) {
  const D d;
  const std::size_t count = b.size();
  const float stop = D::abandon_threshold(bound);
  bool some_fail = false;
  std::vector<float> exact(count);
  for (std::size_t k = 0; k < count; ++k) exact[k] = plain<D>(query, b[k], n, some_fail);
  std::vector<float> out(count);
  const std::string failure = failure_text(
      [&] { many(d, path, std::span<const T>(query), b.data(), count, n, stop, out.data()); });
  SCOPED_TRACE(::testing::Message() << "n " << n << " count " << count << " bound " << bound);
  if (!failure.empty()) {
    EXPECT_EQ("assertion failed: norm >= 0.", failure);
    EXPECT_TRUE(some_fail) << "failed without a NaN sum";
    return;
  }
  // Only a group that stopped reading may leave a NaN sum unchecked, and a NaN stop never stops.
  EXPECT_FALSE(some_fail && std::isnan(stop)) << "a NaN sum escaped the check";
  for (std::size_t k = 0; k < count; ++k) {
    if (exact[k] < bound) {
      EXPECT_SAME_BITS(exact[k], out[k]) << " lane " << k;
    } else {
      EXPECT_FALSE(out[k] < bound) << " lane " << k << " exact " << exact[k];
    }
    if (!std::isnan(exact[k])) {
      const float single =
          d.eval_until(std::span<const T>(query).first(n), std::span<const T>(b[k], n), stop);
      EXPECT_EQ(single < bound, out[k] < bound) << " lane " << k;
    }
  }
}

// Bounds around the results and around partial sums of lane 0, so that groups stop at many
// points, and bounds that stop nothing or everything.
template <class D, class T>
std::vector<float> bounds_for(const std::vector<T>& query, const std::vector<const T*>& b,
                              std::size_t n, std::mt19937& rng) {
  std::vector<float> bounds = {kInf, std::nanf(""), 0.0f, -0.0f, -1.0f};
  bool ignored = false;
  for (std::size_t k : {std::size_t{0}, b.size() / 2, b.size() - 1}) {
    const float e = plain<D>(query, b[k], n, ignored);
    bounds.insert(bounds.end(), {e, std::nextafter(e, kInf), std::nextafter(e, -kInf)});
  }
  for (std::size_t m : {std::size_t{1}, std::size_t{16}, std::size_t{33}, n / 2,
                        static_cast<std::size_t>(rng() % (n + 1))}) {
    if (m <= n) bounds.push_back(plain<D>(query, b[0], m, ignored));
  }
  return bounds;
}

// Each vector is its own allocation of exactly n elements, so that any read beyond n is an
// error under AddressSanitizer; a longer copy whose extra elements would change every sum
// shows the same without it.
template <class D, class T>
void check_path(Path path) {
  std::mt19937 rng(1234);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {128, 784});
  int round = 0;
  for (std::size_t n : lengths) {
    for (std::size_t count = 1; count <= 16 + (n % 5 == 0 ? 17 : 0); ++count, ++round) {
      const Mix mix = static_cast<Mix>(round % 3);
      const bool padded = round % 7 == 0;
      std::vector<T> query(n);
      for (auto& x : query) x = draw<T>(rng, mix);
      std::vector<std::vector<T>> store(count, std::vector<T>(n));
      std::vector<const T*> b(count);
      for (std::size_t k = 0; k < count; ++k) {
        for (auto& x : store[k]) x = draw<T>(rng, mix);
        // Equal vectors give ties across lanes.
        if (mix == Mix::ties && k % 3 == 2) store[k] = store[k - 1];
        if (padded) store[k].resize(n + 40, std::numeric_limits<T>::max());
        b[k] = store[k].data();
      }
      for (float bound : bounds_for<D>(query, b, n, rng)) {
        check_group<D>(path, query, b, n, bound);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

class LanePaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() && !lane_path_runs(*GetParam())) {
      GTEST_SKIP() << "this processor lacks the instructions";
    }
  }
};

TEST_P(LanePaths, EveryLaneMatchesThePlainLoopBitForBit) {
  check_path<DistL2, float>(GetParam());
  check_path<DistL1, float>(GetParam());
  check_path<DistL2, std::uint8_t>(GetParam());
  check_path<DistL1, std::uint8_t>(GetParam());
  check_path<DistL2, std::uint16_t>(GetParam());
  check_path<DistL1, std::uint16_t>(GetParam());
  check_path<DistL2, std::int32_t>(GetParam());
  check_path<DistL1, std::int32_t>(GetParam());
  check_path<DistL2, std::uint32_t>(GetParam());
  check_path<DistL1, std::uint32_t>(GetParam());
}

// A NaN sum anywhere fails the L2 check when nothing stops the group; L1 hands it on.
TEST_P(LanePaths, NotANumberFailsTheL2CheckAndPassesThroughL1) {
  for (std::size_t count : {1, 5, 16}) {
    for (std::size_t n : {3, 16, 40}) {
      std::vector<float> query(n, 1.0f);
      std::vector<std::vector<float>> store(count, std::vector<float>(n, 2.0f));
      store[count - 1][n - 1] = std::nanf("");
      std::vector<const float*> b;
      for (const auto& v : store) b.push_back(v.data());
      std::vector<float> out(count);
      for (float stop : {kInf, std::nanf("")}) {
        EXPECT_EQ("assertion failed: norm >= 0.", failure_text([&] {
                    many(DistL2{}, GetParam(), std::span<const float>(query), b.data(), count, n,
                         stop, out.data());
                  }));
        many(DistL1{}, GetParam(), std::span<const float>(query), b.data(), count, n, stop,
             out.data());
        EXPECT_TRUE(std::isnan(out[count - 1]));
        if (count > 1) {
          EXPECT_SAME_BITS(static_cast<float>(n), out[0]);
        }
      }
    }
  }
}

// A path that runs is the kernel of that path, not the portable fallback; by default a lone
// vector takes the scalar loop and larger groups the fastest kernels.
TEST_P(LanePaths, HasAKernelExactlyWhereItIsVectorised) {
  const auto kernels = GetParam() ? path_lane_kernels<float>(*GetParam(), LaneTerm::square)
                                  : fastest_lane_kernels<float>(LaneTerm::square);
  const LanePath path = GetParam().value_or(fastest_lane_path());
  const bool vector = path != LanePath::portable;
  EXPECT_EQ(vector, kernels.wide != nullptr);
  EXPECT_EQ(vector, kernels.narrow != nullptr);
  EXPECT_EQ(vector && GetParam().has_value(), kernels.single != nullptr);
  EXPECT_EQ(vector, lane_kernel<std::uint8_t>(path, LaneTerm::absolute) != nullptr);
}

INSTANTIATE_TEST_SUITE_P(, LanePaths,
                         ::testing::Values(Path(LanePath::portable), Path(LanePath::avx2),
                                           Path(LanePath::avx512), Path()),
                         [](const auto& info) {
                           if (!info.param) return std::string("Fastest");
                           switch (*info.param) {
                             case LanePath::avx2:
                               return std::string("Avx2");
                             case LanePath::avx512:
                               return std::string("Avx512");
                             default:
                               return std::string("Portable");
                           }
                         });

}  // namespace
}  // namespace velkan
