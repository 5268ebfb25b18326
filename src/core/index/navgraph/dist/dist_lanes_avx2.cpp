// Eight lanes of AVX2: up to sixteen vectors measured as one or two groups of eight side by side.
#include "core/index/navgraph/dist/dist_lanes_isa.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/index/navgraph/dist/dist_lanes.h"

VELKAN_TARGET_BEGIN("avx2")

#include "core/index/navgraph/dist/dist_lanes_kernel.h"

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

  // Four elements of each of two rows, one row in each 128-bit half, as floats.
  static V pair(const float* p0, const float* p1) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p0)), _mm_loadu_ps(p1), 1);
  }
  static __m256i pair_int(const void* p0, const void* p1) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p0))),
        _mm_loadu_si128(static_cast<const __m128i*>(p1)), 1);
  }
  static V pair(const std::int32_t* p0, const std::int32_t* p1) {
    return _mm256_cvtepi32_ps(pair_int(p0, p1));
  }
  static V pair(const std::uint32_t* p0, const std::uint32_t* p1) {
    return from_unsigned(pair_int(p0, p1));
  }

  // cols[t]: the term of element j + t of every row, row k in lane k. 32-bit elements come in
  // 128-bit loads, each put into its half, so that a block takes two thirds of the shuffles
  // of a whole transpose (the fastest form here); narrower ones widen a row at a time.
  template <LaneTerm term, class T>
  static void block(const T* const* rows, const T* query, std::size_t j, V* cols) {
    if constexpr (sizeof(T) == 4) {
      for (std::size_t c = 0; c < 8; c += 4) {
        const std::size_t e = j + c;
        const V x = pair(query + e, query + e);
        V s[4];
        for (std::size_t m = 0; m < 4; ++m)
          s[m] = apply<term>(x, pair(rows[m] + e, rows[4 + m] + e));
        const V t0 = _mm256_unpacklo_ps(s[0], s[1]);
        const V t1 = _mm256_unpackhi_ps(s[0], s[1]);
        const V t2 = _mm256_unpacklo_ps(s[2], s[3]);
        const V t3 = _mm256_unpackhi_ps(s[2], s[3]);
        cols[c] = _mm256_shuffle_ps(t0, t2, 0x44);
        cols[c + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        cols[c + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
        cols[c + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
      }
    } else {
      transposed_rows<Avx2, term>(rows, query, j, cols);
    }
  }
};

template <LaneTerm term, class T>
bool avx2_lanes(const T* query, const T* const* vectors, std::size_t count, std::size_t n,
                float stop, float* out) {
  return count > Avx2::kWidth ? lanes<Avx2, term, 2>(query, vectors, count, n, stop, out)
                              : lanes<Avx2, term, 1>(query, vectors, count, n, stop, out);
}

}  // namespace
}  // namespace velkan

VELKAN_TARGET_END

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
