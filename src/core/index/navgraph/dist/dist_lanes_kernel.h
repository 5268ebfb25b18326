// The loop of a many-lane kernel, written once for every instruction set. An instruction-set
// file includes it inside its target region and instantiates it with its Isa: the vector type
// V and its width, splat, add, load, store, root, reached (a bit per lane whose sum reached the
// stop), apply (the term of the query's element and the vector's), row (kWidth elements as
// floats), transpose, and block (the terms of kWidth elements of kWidth vectors, transposed).
// It includes nothing, so that nothing shared is compiled for the set.
#pragma once

namespace velkan {
namespace {

// Elements summed between two tests of the stop: a test costs a compare and a branch, and on
// dense data a group seldom stops early.
constexpr std::size_t kLaneTestEvery = 32;

// How far ahead of the elements being summed each vector is fetched, so that vectors coming
// from memory arrive while earlier elements are summed.
constexpr std::size_t kLanePrefetchBytes = 256;

// cols[t]: the term of element j + t of every row, row k in lane k, by a transpose in registers.
template <class Isa, LaneTerm term, class T>
inline void transposed_rows(const T* const* rows, const T* query, std::size_t j,
                            typename Isa::V* cols) {
  const typename Isa::V x = Isa::row(query + j);
  for (std::size_t k = 0; k < Isa::kWidth; ++k) {
    cols[k] = Isa::template apply<term>(x, Isa::row(rows[k] + j));
  }
  Isa::transpose(cols);
}

// Adds the terms of elements j to j + kWidth - 1 of every lane, in element order.
template <class Isa, LaneTerm term, std::size_t kGroups, class T>
inline void add_block(const T* const* rows, const T* query, std::size_t j, typename Isa::V* sums) {
  for (std::size_t g = 0; g < kGroups; ++g) {
    typename Isa::V cols[Isa::kWidth];
    Isa::template block<term>(rows + g * Isa::kWidth, query, j, cols);
    for (std::size_t t = 0; t < Isa::kWidth; ++t) sums[g] = Isa::add(sums[g], cols[t]);
  }
}

// Adds the term of element j of every lane (a tail shorter than a block).
template <class Isa, LaneTerm term, std::size_t kGroups, class T>
inline void add_column(const T* const* rows, const T* query, std::size_t j, typename Isa::V* sums) {
  const typename Isa::V x = Isa::splat(static_cast<float>(query[j]));
  for (std::size_t g = 0; g < kGroups; ++g) {
    alignas(64) float col[Isa::kWidth];
    for (std::size_t k = 0; k < Isa::kWidth; ++k) {
      col[k] = static_cast<float>(rows[g * Isa::kWidth + k][j]);
    }
    sums[g] = Isa::add(sums[g], Isa::template apply<term>(x, Isa::load(col)));
  }
}

// A LaneKernel over kGroups groups of kWidth lanes side by side (their chains of additions
// overlap); lanes beyond count read the first vector and are dropped.
template <class Isa, LaneTerm term, std::size_t kGroups, class T>
bool lanes(const T* query, const T* const* vectors, std::size_t count, std::size_t n, float stop,
           float* out) {
  using V = typename Isa::V;
  constexpr std::size_t kLanes = Isa::kWidth * kGroups;
  constexpr std::size_t kAhead = kLanePrefetchBytes / sizeof(T);
  static_assert(kLaneTestEvery % Isa::kWidth == 0);
  if (count == 0) return true;
  const T* rows[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) rows[k] = vectors[k < count ? k : 0];
  V sums[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) sums[g] = Isa::splat(-0.0f);
  const V limit = Isa::splat(stop);
  const std::uint32_t all = (std::uint32_t{1} << count) - 1;
  std::size_t j = 0;
  bool stopped = false;
  while (!stopped && j + kLaneTestEvery <= n) {
    if (j + kAhead + kLaneTestEvery <= n) {
      for (std::size_t k = 0; k < count; ++k) {
        const char* next = reinterpret_cast<const char*>(rows[k] + j + kAhead);
        for (std::size_t b = 0; b < kLaneTestEvery * sizeof(T); b += 64) {
          __builtin_prefetch(next + b);
        }
      }
    }
    for (const std::size_t end = j + kLaneTestEvery; j < end; j += Isa::kWidth) {
      add_block<Isa, term, kGroups>(rows, query, j, sums);
    }
    std::uint32_t reached = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
      reached |= Isa::reached(sums[g], limit) << (g * Isa::kWidth);
    }
    stopped = (reached & all) == all;
  }
  if (!stopped) {
    for (; j + Isa::kWidth <= n; j += Isa::kWidth) {
      add_block<Isa, term, kGroups>(rows, query, j, sums);
    }
    for (; j < n; ++j) add_column<Isa, term, kGroups>(rows, query, j, sums);
  }
  alignas(64) float sum[kLanes];
  alignas(64) float root[kLanes];
  for (std::size_t g = 0; g < kGroups; ++g) {
    Isa::store(sum + g * Isa::kWidth, sums[g]);
    if constexpr (term == LaneTerm::square) Isa::store(root + g * Isa::kWidth, Isa::root(sums[g]));
  }
  bool sound = true;
  for (std::size_t k = 0; k < count; ++k) {
    if constexpr (term == LaneTerm::square) {
      out[k] = root[k];
      sound = sound && (sum[k] >= stop || sum[k] >= 0.0f);
    } else {
      out[k] = sum[k];
    }
  }
  return sound;
}

}  // namespace
}  // namespace velkan
