// Sixteen lanes of AVX-512F: sixteen vectors measured side by side.
#include "core/index/navgraph/dist/dist_lanes_isa.h"

#if defined(__x86_64__)

// GCC 12's AVX-512 intrinsics fill their unused operands from a self-initialised variable,
// which it then reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>

#include "core/index/navgraph/dist/dist_lanes.h"

VELKAN_TARGET_BEGIN("avx512f")

#include "core/index/navgraph/dist/dist_lanes_kernel.h"

namespace velkan {
namespace {

// Rows transposed in registers: building the blocks from 128-bit loads inserted into place
// was slower here, since 512-bit inserts compete with the shuffles for one port.
struct Avx512 {
  using V = __m512;
  static constexpr std::size_t kWidth = 16;

  static V splat(float x) { return _mm512_set1_ps(x); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V root(V v) { return _mm512_sqrt_ps(v); }
  static std::uint32_t reached(V sums, V stop) {
    return _mm512_cmp_ps_mask(sums, stop, _CMP_GE_OQ);
  }

  // The query's element minus the vector's, as the scalar loop takes it.
  template <LaneTerm term>
  static V apply(V q, V v) {
    const V d = _mm512_sub_ps(q, v);
    if constexpr (term == LaneTerm::square) {
      return _mm512_mul_ps(d, d);
    } else {
      return _mm512_abs_ps(d);
    }
  }

  // Sixteen elements as floats, each converted as static_cast<float> converts it.
  static V row(const float* p) { return _mm512_loadu_ps(p); }
  static V row(const std::int32_t* p) { return _mm512_cvtepi32_ps(_mm512_loadu_si512(p)); }
  static V row(const std::uint32_t* p) { return _mm512_cvtepu32_ps(_mm512_loadu_si512(p)); }
  static V row(const std::uint16_t* p) {
    return _mm512_cvtepi32_ps(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
  static V row(const std::uint8_t* p) {
    return _mm512_cvtepi32_ps(
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }

  // r[k] holds row k; afterwards r[t] holds element t of every row, row k in lane k.
  static void transpose(V* r) {
    V t[16];
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // u[4i + e], 128-bit part c: rows 4i to 4i + 3 of element 4c + e.
    V u[16];
    for (int i = 0; i < 16; i += 4) {
      for (int h = 0; h < 2; ++h) {
        const __m512d a = _mm512_castps_pd(t[i + h]);
        const __m512d b = _mm512_castps_pd(t[i + 2 + h]);
        u[i + 2 * h] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
        u[i + 2 * h + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
      }
    }
    for (int e = 0; e < 4; ++e) {
      const V v0 = _mm512_shuffle_f32x4(u[e], u[4 + e], 0x44);
      const V v1 = _mm512_shuffle_f32x4(u[e], u[4 + e], 0xEE);
      const V v2 = _mm512_shuffle_f32x4(u[8 + e], u[12 + e], 0x44);
      const V v3 = _mm512_shuffle_f32x4(u[8 + e], u[12 + e], 0xEE);
      r[e] = _mm512_shuffle_f32x4(v0, v2, 0x88);
      r[4 + e] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
      r[8 + e] = _mm512_shuffle_f32x4(v1, v3, 0x88);
      r[12 + e] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
    }
  }

  template <LaneTerm term, class T>
  static void block(const T* const* rows, const T* query, std::size_t j, V* cols) {
    transposed_rows<Avx512, term>(rows, query, j, cols);
  }
};

}  // namespace
}  // namespace velkan

VELKAN_TARGET_END

namespace velkan {

template <class T>
LaneKernel<T> avx512_lane_kernel(LaneTerm term) {
  return term == LaneTerm::square ? &lanes<Avx512, LaneTerm::square, 1, T>
                                  : &lanes<Avx512, LaneTerm::absolute, 1, T>;
}

template LaneKernel<float> avx512_lane_kernel(LaneTerm);
template LaneKernel<std::int32_t> avx512_lane_kernel(LaneTerm);
template LaneKernel<std::uint32_t> avx512_lane_kernel(LaneTerm);
template LaneKernel<std::uint16_t> avx512_lane_kernel(LaneTerm);
template LaneKernel<std::uint8_t> avx512_lane_kernel(LaneTerm);

}  // namespace velkan

#endif
