// A neighbour in exchange form: query answers and dumped neighbour lists.
#pragma once

#include <cstdint>

#include "core/index/navgraph/hnsw/point_id.h"

namespace velkan {

struct Neighbour {
  std::uint64_t data_id = 0;
  float distance = 0.0f;
  PointId p_id;

  friend bool operator==(const Neighbour&, const Neighbour&) = default;
};

}  // namespace velkan
