// The ChaCha stream cipher used as a random number generator: 256-bit key, 64-bit block
// counter in state words 12-13 starting at 0, 64-bit stream number (words 14-15) of 0.
#pragma once

#include <array>
#include <cstdint>

namespace velkan {

class ChaCha {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using State = std::array<std::uint32_t, 16>;

  // rounds must be even: 12 for the level generator, 20 for the standard cipher.
  ChaCha(const Key& key, int rounds);

  // Starts from a complete input state, so that vectors published for other counter and
  // nonce layouts can be checked; the counter still advances over words 12-13.
  static ChaCha from_state(const State& state, int rounds);

  // The next keystream word, taken in order from each 64-byte block.
  std::uint32_t next_u32();
  // Two consecutive keystream words, the first one as the low half.
  std::uint64_t next_u64();

 private:
  ChaCha(const State& state, int rounds);
  void refill();

  State input_;
  State block_{};
  unsigned next_word_ = 16;  // block_ is produced on the first draw
  int rounds_;
};

}  // namespace velkan
