// The only file of velkan_bench_dist that sees hnswlib; it is compiled with hnswlib's own flags.
#include "bench_dist_hnswlib.h"

#include <hnswlib/hnswlib.h>

namespace bench {

PeerDistance hnswlib_l2(std::size_t dim) {
  hnswlib::L2Space space(dim);
  return space.get_dist_func();
}

}  // namespace bench
