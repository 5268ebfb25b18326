// Draws the level of each new point: geometric with ratio 1/max_nb_connection, and a level at
// or above nb_layer is replaced by a uniform draw below nb_layer (never clamped).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/chacha.h"

namespace velkan {

class LayerGenerator {
 public:
  // Keyed from the operating system's entropy; aborts the process if that fails.
  LayerGenerator(std::uint64_t max_nb_connection, std::uint64_t nb_layer);
  // A fixed key makes the level sequence reproducible (tests only).
  LayerGenerator(std::uint64_t max_nb_connection, std::uint64_t nb_layer, const ChaCha::Key& key);

  // A level below nb_layer. Safe to call from any number of threads; each draw is made
  // under the generator's mutex. Throws InvariantFailure when nb_layer is 0.
  std::uint64_t generate();

  double level_scale() const { return level_scale_; }
  std::uint64_t nb_layer() const { return nb_layer_; }

  // u in [0, 1): the top 52 bits of x as a fraction; exactly 0 when they are all zero.
  static double unit_from_bits(std::uint64_t x);
  // floor(-ln(u) * level_scale), saturated into 0 .. 2^64-1 (NaN gives 0).
  static std::uint64_t level_from_u(double u, double level_scale);
  // Uniform in 0 .. n-1 (n >= 1) by a widening multiply with rejection of the biased zone.
  static std::uint64_t uniform_below(ChaCha& rng, std::uint64_t n);

 private:
  struct LockedRng {
    explicit LockedRng(const ChaCha::Key& key);
    std::mutex mutex;
    ChaCha rng;
  };

  // Behind a pointer so that the generator can move with its point store.
  std::unique_ptr<LockedRng> rng_;
  double level_scale_;
  std::uint64_t nb_layer_;
};

}  // namespace velkan
