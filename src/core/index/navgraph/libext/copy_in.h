// Copies of the caller's vectors, made before an index sees them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velkan {

// A length of 0 reads nothing, whatever the pointer.
template <class T>
std::vector<T> copy_vector(const T* data, std::uint64_t len) {
  if (len == 0) return {};
  return std::vector<T>(data, data + len);
}

// The caller's vector in place; a length of 0 reads nothing, whatever the pointer.
template <class T>
std::span<const T> caller_vector(const T* data, std::uint64_t len) {
  if (len == 0) return {};
  return {data, static_cast<std::size_t>(len)};
}

// Vector i is copied from datas[i]; every vector has length len.
template <class T>
std::vector<std::vector<T>> copy_vectors(const T* const* datas, std::uint64_t nb_vec,
                                         std::uint64_t len) {
  std::vector<const T*> pointers;
  if (nb_vec != 0) pointers.assign(datas, datas + nb_vec);
  std::vector<std::vector<T>> copies;
  copies.reserve(nb_vec);
  for (const T* p : pointers) copies.push_back(copy_vector(p, len));
  return copies;
}

}  // namespace velkan
