// One fuzz input through the reload path, and the real dumps that seed the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkan::fuzz {

// The input is a 4-byte little-endian length g, then g bytes of graph file (fewer when the
// input is shorter), then the data file.
int reload_one(const std::uint8_t* bytes, std::size_t size);

// Inputs made from real dumps of small indexes, of several element types and distances.
std::vector<std::vector<std::uint8_t>> make_seeds();

}  // namespace velkan::fuzz
