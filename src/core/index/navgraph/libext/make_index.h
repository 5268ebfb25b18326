// Builds an index of one element type and distance behind its AnnT table, and the lookup of
// a distance among those an element type accepts by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/hnsw/hnsw.h"

namespace velkan {

struct IndexParams {
  std::uint64_t max_nb_connection;
  std::uint64_t nb_elements;
  std::uint64_t nb_layer;
  std::uint64_t ef_construction;
};

template <class T, class D>
std::unique_ptr<AnnBase> make_index(const IndexParams& p, D dist) {
  return std::make_unique<HnswApi<T, D>>(std::make_unique<Hnsw<T, D>>(
      p.max_nb_connection, p.nb_elements, p.nb_layer, p.ef_construction, dist));
}

// The name a caller gives a distance: its type name after the last "::".
constexpr std::string_view dist_key(std::string_view type_name) {
  const auto at = type_name.rfind("::");
  return at == std::string_view::npos ? type_name : type_name.substr(at + 2);
}

// The distances that an element type accepts by name.
template <class... Ds>
struct DistList {
  static bool accepts(std::string_view name) { return ((name == dist_key(Ds::type_name)) || ...); }

  // Null when the name is none of Ds.
  template <class T>
  static std::unique_ptr<AnnBase> make(std::string_view name, const IndexParams& p) {
    std::unique_ptr<AnnBase> made;
    (void)((name == dist_key(Ds::type_name) && (made = make_index<T, Ds>(p, Ds{}), true)) || ...);
    return made;
  }
};

}  // namespace velkan
