// Placeholder until the dump writer lands: every dump fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/index/navgraph/hnsw/hnsw.h"

namespace velkan {

template <class T, class D>
std::expected<int, std::string> file_dump(Hnsw<T, D>&, std::string_view) {
  return std::unexpected(std::string("api::file_dump could not open file"));
}

}  // namespace velkan
