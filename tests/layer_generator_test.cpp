/*
 * Tests how LayerGenerator draws a point's level from a ChaCha stream. A 64-bit draw becomes u in
 * [0, 1) through unit_from_bits, and level_from_u turns u and level_scale into a level. A level at
 * or above nb_layer is replaced by a uniform draw from uniform_below. The deterministic tests
 * replay the same stream on a second ChaCha made with the same key and arguments, and check each
 * step exactly. Other tests check the level distribution for 16 connections, degenerate
 * parameters, and serialisation of concurrent draws.
 */
#include "core/index/navgraph/hnsw/layer_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/failure.h"

namespace velkan {
namespace {

// The saturated level returned when u and the scale give +inf or a value beyond 2^64.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A fixed key whose byte i is 7 * i + 3, truncated to a byte, so every run sees the same stream.
ChaCha::Key test_key() {
  ChaCha::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 3);
  return key;
}

// Checks every level against nb_layer, then counts only the levels below bins.
std::vector<std::uint64_t> histogram(LayerGenerator& gen, int draws, std::size_t bins) {
  std::vector<std::uint64_t> counts(bins, 0);
  for (int i = 0; i < draws; ++i) {
    const std::uint64_t level = gen.generate();
    EXPECT_LT(level, gen.nb_layer());
    if (level < bins) ++counts[level];
  }
  return counts;
}

TEST(LayerGenerator, LevelScaleIsInverseLogOfMaxNbConnection) {
  const LayerGenerator sixteen(16, 16, test_key());
  // Exactly 1 / ln 16, compared as doubles.
  EXPECT_EQ(sixteen.level_scale(), 0.36067376022224085);
  EXPECT_EQ(sixteen.nb_layer(), 16u);

  // ln 1 = 0 gives 1 / 0 = +inf. ln 0 = -inf gives 1 / -inf = -0.0.
  const double one = LayerGenerator(1, 16, test_key()).level_scale();
  EXPECT_TRUE(std::isinf(one) && one > 0);
  const double zero = LayerGenerator(0, 16, test_key()).level_scale();
  EXPECT_TRUE(zero == 0.0 && std::signbit(zero));
}

TEST(LayerGenerator, UnitFromBitsKeepsTheTop52BitsExactly) {
  const struct {
    std::uint64_t x;
    double u;
  } cases[] = {
      {0, 0.0},
      {0xfff, 0.0},  // the low 12 bits play no part
      {0x1000, 0x1p-52},
      {0x8000000000000000u, 0.5},
      {kMax, 1.0 - 0x1p-52},
  };
  // The value is (x >> 12) * 2^-52. The smallest x giving a nonzero u is 0x1000, and kMax gives 1
  // - 2^-52, so u never reaches 1.
  for (const auto& c : cases) EXPECT_EQ(LayerGenerator::unit_from_bits(c.x), c.u) << c.x;

  ChaCha rng(test_key(), 12);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t x = rng.next_u64();
    EXPECT_EQ(LayerGenerator::unit_from_bits(x), static_cast<double>(x >> 12) * 0x1p-52) << x;
  }
}

// The level is floor(-ln u * scale). For example, u = 0.05 gives 2.996 / 2.773 = 1.08, so level 1.
// u = 0.001 gives 2.49, so level 2, and u = 1e-10 gives 8.3, so level 8.
TEST(LayerGenerator, LevelFromUFloorsAndSaturates) {
  const double scale16 = 1.0 / std::log(16.0);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double u;
    double scale;
    std::uint64_t level;
  } cases[] = {
      {0.5, scale16, 0},      {0.05, scale16, 1},
      {0.001, scale16, 2},    {1.0 - 0x1p-52, scale16, 0},
      {1e-10, scale16, 8},    {0.0, scale16, kMax},  // +inf saturates
      {0x1p-52, 1e300, kMax},                        // finite but beyond 2^64
      {0.5, inf, kMax},                              // max_nb_connection 1
      {0.5, -0.0, 0},                                // max_nb_connection 0: -0.0
      {0.0, -0.0, 0},                                // inf * -0.0 is NaN
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LayerGenerator::level_from_u(c.u, c.scale), c.level) << c.u << " " << c.scale;
  }
}

TEST(LayerGenerator, UniformBelowTakesTheHighHalfOfTheProduct) {
  // For a power of two nothing is rejected and the level is the top bits of v.
  ChaCha rng(test_key(), 12);
  ChaCha reference(test_key(), 12);
  for (int i = 0; i < 1000; ++i) {
    // uniform_below takes the high 64 bits of v * n, and for n = 16 that is v >> 60.
    ASSERT_EQ(LayerGenerator::uniform_below(rng, 16), reference.next_u64() >> 60);
  }
  ChaCha single(test_key(), 12);
  // For n = 1 the high half of v * 1 is always 0.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(LayerGenerator::uniform_below(single, 1), 0u);
}

TEST(LayerGenerator, UniformBelowRejectsTheBiasedZone) {
  // n = 2^63 + 1: z = 2^63 - 1, so v is accepted when the low half of v * n is at most 2^63,
  // about half the time. Here v * n = v * 2^63 + v is worked out without a wide multiply.
  const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
  ChaCha rng(test_key(), 12);
  ChaCha reference(test_key(), 12);
  int rejected = 0;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t expected = 0;
    for (;;) {
      const std::uint64_t v = reference.next_u64();
      // v * (2^63 + 1) = v * 2^63 + v. Its low word is ((v & 1) << 63) + v modulo 2^64, and its
      // high word is v >> 1 plus the carry. For example, v = 3 gives low 2^63 + 3, which is
      // rejected.
      const std::uint64_t odd_half = (v & 1) << 63;
      const std::uint64_t low = odd_half + v;
      const std::uint64_t high = (v >> 1) + (low < v ? 1 : 0);
      if (low <= std::uint64_t{1} << 63) {
        expected = high;
        break;
      }
      ++rejected;
    }
    ASSERT_EQ(LayerGenerator::uniform_below(rng, n), expected) << i;
  }
  // About half the draws should be rejected, so well over 300 in 1000 draws.
  EXPECT_GT(rejected, 300);
}

TEST(LayerGenerator, LevelsForSixteenConnectionsAreRoughlyGeometric) {
  LayerGenerator gen(16, 16, test_key());
  const int draws = 200000;
  const std::vector<std::uint64_t> counts = histogram(gen, draws, 16);
  // Expected fractions 15/16, 15/256, 15/4096, 15/65536.
  EXPECT_NEAR(counts[0] / double(draws), 0.9375, 0.004);
  EXPECT_NEAR(counts[1] / double(draws), 0.0586, 0.003);
  EXPECT_NEAR(counts[2] / double(draws), 0.00366, 0.0008);
  EXPECT_GE(counts[3], 20u);
  EXPECT_LE(counts[3], 90u);
}

// max_nb_connection 1 sends every draw above nb_layer; the level is then a fresh uniform draw
// from the next 64-bit values, never nb_layer - 1 by clamping.
TEST(LayerGenerator, LevelsAboveTheLayerCountAreRedrawnUniformly) {
  // With an infinite scale each generate call consumes two values: one for u and one for the
  // uniform redraw, which is v >> 60 for 16 layers.
  LayerGenerator gen(1, 16, test_key());
  ChaCha reference(test_key(), 12);
  for (int i = 0; i < 1000; ++i) {
    reference.next_u64();  // the u of the first draw
    ASSERT_EQ(gen.generate(), reference.next_u64() >> 60) << i;
  }

  // A uniform draw over 16 levels expects 1000 per bin.
  const std::vector<std::uint64_t> counts = histogram(gen, 16000, 16);
  for (std::size_t level = 0; level < 16; ++level) {
    EXPECT_GT(counts[level], 800u) << level;
    EXPECT_LT(counts[level], 1200u) << level;
  }
}

TEST(LayerGenerator, DegenerateParametersGiveLevelZero) {
  const struct {
    std::uint64_t max_nb_connection;
    std::uint64_t nb_layer;
  } cases[] = {{0, 16}, {1, 1}, {16, 1}, {2, 1}};
  for (const auto& c : cases) {
    LayerGenerator gen(c.max_nb_connection, c.nb_layer, test_key());
    const std::vector<std::uint64_t> counts = histogram(gen, 10000, 16);
    EXPECT_EQ(counts[0], 10000u) << c.max_nb_connection << " " << c.nb_layer;
  }
}

TEST(LayerGenerator, NoLayerToDrawFrom) {
  LayerGenerator gen(16, 0, test_key());
  // With no layer to choose from, generate throws instead of returning a level.
  EXPECT_THROW(gen.generate(), InvariantFailure);
}

// Draws under the mutex are whole: the levels drawn by concurrent threads are, as a multiset,
// the levels one thread draws from the same key.
TEST(LayerGenerator, ConcurrentDrawsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 20000;
  // max_nb_connection 1 makes every draw consume two stream values. If the draws interleaved,
  // values would pair differently and the sorted multisets would differ.
  LayerGenerator shared(1, 16, test_key());
  std::vector<std::vector<std::uint64_t>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, &out = per_thread[t]] {
      for (int i = 0; i < kDraws; ++i) out.push_back(shared.generate());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> concurrent;
  for (const auto& levels : per_thread)
    concurrent.insert(concurrent.end(), levels.begin(), levels.end());

  LayerGenerator alone(1, 16, test_key());
  std::vector<std::uint64_t> sequential;
  for (int i = 0; i < kThreads * kDraws; ++i) sequential.push_back(alone.generate());

  std::sort(concurrent.begin(), concurrent.end());
  std::sort(sequential.begin(), sequential.end());
  EXPECT_EQ(concurrent, sequential);
}

TEST(LayerGenerator, EntropyKeyedGeneratorsDiffer) {
  static_assert(std::is_move_constructible_v<LayerGenerator>);
  // With no key given, each generator takes its key from entropy. With 16 equally likely levels,
  // 64 matching draws would be a 16^-64 coincidence.
  LayerGenerator a(1, 16);
  LayerGenerator b(1, 16);
  std::vector<std::uint64_t> from_a, from_b;
  for (int i = 0; i < 64; ++i) {
    from_a.push_back(a.generate());
    from_b.push_back(b.generate());
  }
  EXPECT_NE(from_a, from_b);
}

}  // namespace
}  // namespace velkan
