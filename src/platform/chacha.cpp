/*
 * Generates keystream words with the ChaCha block function for use as a random source. A key is
 * loaded into the state after four constant words. refill runs the rounds on a copy of that input
 * state, adds the input back, stores the 16-word block and advances the 64-bit counter in words
 * 12-13. next_u32 hands out the block one word at a time and refills after the sixteenth.
 */
#include "platform/chacha.h"

#include <bit>
#include <cstddef>

namespace velkan {
namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(ChaCha::State& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Each group of four key bytes becomes one word, least significant byte first: bytes 01 02 03 04
// give 0x04030201.
ChaCha::State keyed_state(const ChaCha::Key& key) {
  ChaCha::State state{};
  for (std::size_t i = 0; i < 4; ++i) state[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) {
    state[4 + i] = std::uint32_t{key[4 * i]} | std::uint32_t{key[4 * i + 1]} << 8 |
                   std::uint32_t{key[4 * i + 2]} << 16 | std::uint32_t{key[4 * i + 3]} << 24;
  }
  return state;  // counter and stream number stay 0
}

}  // namespace

ChaCha::ChaCha(const Key& key, int rounds) : ChaCha(keyed_state(key), rounds) {}

ChaCha::ChaCha(const State& state, int rounds) : input_(state), rounds_(rounds) {}

ChaCha ChaCha::from_state(const State& state, int rounds) { return ChaCha(state, rounds); }

void ChaCha::refill() {
  State x = input_;
  // Each pass does one column round and one diagonal round, so a rounds value of 20 gives 10
  // passes.
  for (int r = 0; r < rounds_; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + input_[i];
  // Word 13 takes the carry when word 12 wraps to 0, so the block counter is 64 bits wide.
  if (++input_[12] == 0) ++input_[13];
  next_word_ = 0;
}

std::uint32_t ChaCha::next_u32() {
  if (next_word_ == 16) refill();
  return block_[next_word_++];
}

std::uint64_t ChaCha::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return high << 32 | low;
}

}  // namespace velkan
