/*
 * Draws the level of each new point from a ChaCha stream held under a mutex. Sixty-four random
 * bits become a uniform fraction, the fraction becomes a geometric level scaled by
 * 1/ln(max_nb_connection), and any level at or past the layer count is replaced by a uniform draw
 * from the same stream below it.
 */
#include "core/index/navgraph/hnsw/layer_generator.h"

#include <bit>
#include <cmath>
#include <limits>

#include "platform/entropy.h"
#include "platform/failure.h"

namespace velkan {
namespace {

constexpr int kRounds = 12;
__extension__ typedef unsigned __int128 Uint128;

}  // namespace

LayerGenerator::LockedRng::LockedRng(const ChaCha::Key& key) : rng(key, kRounds) {}

LayerGenerator::LayerGenerator(std::uint64_t max_nb_connection, std::uint64_t nb_layer)
    : LayerGenerator(max_nb_connection, nb_layer, entropy_key()) {}

LayerGenerator::LayerGenerator(std::uint64_t max_nb_connection, std::uint64_t nb_layer,
                               const ChaCha::Key& key)
    : rng_(std::make_unique<LockedRng>(key)),
      level_scale_(1.0 / std::log(static_cast<double>(max_nb_connection))),
      nb_layer_(nb_layer) {}

double LayerGenerator::unit_from_bits(std::uint64_t x) {
  // The 52 bits as the mantissa of a number in [1, 2), less 1.0: exact.
  const std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
  // The low 12 bits are dropped; top bits all set give 1 - 2^-52, and all clear give exactly 0.
  return std::bit_cast<double>((x >> 12) | one) - 1.0;
}

std::uint64_t LayerGenerator::level_from_u(double u, double level_scale) {
  // With max_nb_connection 16 the scale is about 0.3607: u = 0.01 gives 4.605 * 0.3607 = 1.66, so
  // level 1. A u of 0 gives infinity, which saturates below.
  const double level = std::floor(-std::log(u) * level_scale);
  if (std::isnan(level) || level < 0.0) return 0;
  if (level >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(level);
}

std::uint64_t LayerGenerator::uniform_below(ChaCha& rng, std::uint64_t n) {
  // (0 - n) % n is 2^64 mod n; a product whose low half lies above zone is redrawn. For n = 1 the
  // zone is the maximum, so the first draw gives 0.
  const std::uint64_t zone = std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{0} - n) % n;
  for (;;) {
    const Uint128 product = Uint128{rng.next_u64()} * n;
    if (static_cast<std::uint64_t>(product) <= zone) {
      return static_cast<std::uint64_t>(product >> 64);
    }
  }
}

std::uint64_t LayerGenerator::generate() {
  VELKAN_CHECK(nb_layer_ != 0, "LayerGenerator::generate called with nb_layer 0");
  std::lock_guard lock(rng_->mutex);
  const double u = unit_from_bits(rng_->rng.next_u64());
  const std::uint64_t level = level_from_u(u, level_scale_);
  // In range, the level costs one draw from the stream; otherwise the uniform draw takes at least
  // one more.
  if (level < nb_layer_) return level;
  return uniform_below(rng_->rng, nb_layer_);
}

}  // namespace velkan
