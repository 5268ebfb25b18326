// Peer kernels compiled for this processor only (-O3 -march=native), as hnswlib is usually built:
// they split each sum across SIMD lanes with fused multiply-adds, so their results differ from
// the plain loop's; they are here as a measure of speed, never of results.
#pragma once

#include <cstddef>

namespace velkan::bench {

using PeerL2 = float (*)(const void* a, const void* b, const void* dim);

// hnswlib's L2Space distance function for dim (the one its search calls through a pointer);
// its third argument points to a std::size_t holding dim.
PeerL2 hnswlib_l2(std::size_t dim);

// One accumulator of 16 lanes fed by _mm512_fmadd_ps, then reduced; null without AVX-512 at
// compile time. dim must be a multiple of 16.
PeerL2 fma16_l2();

}  // namespace velkan::bench
