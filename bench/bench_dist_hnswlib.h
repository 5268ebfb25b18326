// hnswlib's L2 kernel, as its L2Space chooses it for the machine (see CMakeLists.txt).
#pragma once

#include <cstddef>

namespace bench {

// The squared L2 distance of two vectors; the third argument points to their length (size_t).
using PeerDistance = float (*)(const void*, const void*, const void*);

PeerDistance hnswlib_l2(std::size_t dim);

}  // namespace bench
