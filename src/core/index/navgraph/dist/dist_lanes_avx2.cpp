// Eight lanes of AVX2: up to sixteen vectors measured as one or two groups of eight side by side.
#include "core/index/navgraph/dist/dist_lanes_isa.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/index/navgraph/dist/dist_lanes.h"

// Everything defined from here to the pop may use AVX2 (not FMA).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace velkan {
namespace {

struct Avx2 {
  using V = __m256;
  static constexpr std::size_t kWidth = 8;

  static V splat(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V root(V v) { return _mm256_sqrt_ps(v); }
  static std::uint32_t reached(V sums, V stop) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(sums, stop, _CMP_GE_OQ)));
  }

  // The query's element minus the vector's, as the scalar loop takes it.
  template <LaneTerm term>
  static V apply(V q, V v) {
    const V d = _mm256_sub_ps(q, v);
    if constexpr (term == LaneTerm::square) {
      return _mm256_mul_ps(d, d);
    } else {
      return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), d);
    }
  }

  // Eight elements as floats, each converted as static_cast<float> converts it.
  static V row(const float* p) { return _mm256_loadu_ps(p); }
  static V row(const std::int32_t* p) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static V row(const std::uint32_t* p) {
    return from_unsigned(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static V row(const std::uint16_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  static V row(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }

  // AVX2 converts only signed integers. Both 16-bit halves convert exactly and scaling the high
  // one by 2^16 is exact, so the one addition is the only rounding: to nearest, as a direct
  // conversion of the unsigned value rounds.
  static V from_unsigned(__m256i v) {
    const V high =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16)), _mm256_set1_ps(65536.0f));
    const V low = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xffff)));
    return _mm256_add_ps(high, low);
  }

  // r[k] holds row k; afterwards r[t] holds element t of every row, row k in lane k.
  static void transpose(V* r) {
    V t[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    // u[4i + e], 128-bit half c: rows 4i to 4i + 3 of element 4c + e.
    V u[8];
    for (int i = 0; i < 8; i += 4) {
      u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
      u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
      u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int e = 0; e < 4; ++e) {
      r[e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x20);
      r[4 + e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x31);
    }
  }

  // cols[t]: the term of element j + t of every row, row k in lane k.
  template <LaneTerm term, class T>
  static void block(const T* const* rows, const T* query, std::size_t j, V* cols) {
    const V x = row(query + j);
    for (std::size_t k = 0; k < kWidth; ++k) cols[k] = apply<term>(x, row(rows[k] + j));
    transpose(cols);
  }
};

}  // namespace
}  // namespace velkan

#include "core/index/navgraph/dist/dist_lanes_kernel.h"

namespace velkan {
namespace {

template <LaneTerm term, class T>
bool avx2_lanes(const T* query, const T* const* vectors, std::size_t count, std::size_t n,
                float stop, float* out) {
  return count > Avx2::kWidth ? lanes<Avx2, term, 2>(query, vectors, count, n, stop, out)
                              : lanes<Avx2, term, 1>(query, vectors, count, n, stop, out);
}

}  // namespace
}  // namespace velkan

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace velkan {

template <class T>
LaneKernel<T> avx2_lane_kernel(LaneTerm term) {
  return term == LaneTerm::square ? &avx2_lanes<LaneTerm::square, T>
                                  : &avx2_lanes<LaneTerm::absolute, T>;
}

template LaneKernel<float> avx2_lane_kernel(LaneTerm);
template LaneKernel<std::int32_t> avx2_lane_kernel(LaneTerm);
template LaneKernel<std::uint32_t> avx2_lane_kernel(LaneTerm);
template LaneKernel<std::uint16_t> avx2_lane_kernel(LaneTerm);
template LaneKernel<std::uint8_t> avx2_lane_kernel(LaneTerm);

}  // namespace velkan

#endif
