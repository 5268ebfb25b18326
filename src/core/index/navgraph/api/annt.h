// The run-time interface through which a handle reaches its index: one implementation per
// pair of element type and distance, the virtual destructor being the release entry.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/navgraph/hnsw/neighbour.h"

namespace velkan {

// What every index offers whatever its element type: release and dump.
class AnnBase {
 public:
  virtual ~AnnBase() = default;
  // Writes base_name + ".hnsw.graph" and base_name + ".hnsw.data"; 1 or an error text.
  virtual std::expected<int, std::string> file_dump(std::string_view base_name) = 0;
};

template <class T>
class AnnT : public AnnBase {
 public:
  // One vector and its data id, for batch insertion.
  using DataRef = std::pair<std::span<const T>, std::uint64_t>;

  virtual void insert_data(std::span<const T> data, std::uint64_t id) = 0;
  virtual std::vector<Neighbour> search_neighbours(std::span<const T> data,
                                                   std::uint64_t knbn,
                                                   std::uint64_t ef_s) = 0;
  virtual void parallel_insert_data(std::span<const DataRef> data) = 0;
  virtual std::vector<std::vector<Neighbour>> parallel_search_neighbours(
      std::span<const std::span<const T>> data, std::uint64_t knbn, std::uint64_t ef_s) = 0;
};

}  // namespace velkan
