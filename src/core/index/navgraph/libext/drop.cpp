// Release of a handle of any kind: the index's teardown runs in its destructor.
#include "core/index/navgraph/libext/guard.h"
#include "core/index/navgraph/libext/handle.h"
#include "velkan/velkan.h"

void drop_hnsw_f32(void* handle) {
  // A null handle is ignored.
  velkan::guarded([&] { delete static_cast<velkan::Handle*>(handle); });
}

// One function under two names.
#if defined(__APPLE__)
void drop_hnsw_u16(void* handle) { drop_hnsw_f32(handle); }
#else
extern "C" void drop_hnsw_u16(void* handle) __attribute__((alias("drop_hnsw_f32")));
#endif
