// An index handle: one heap record owning one index through its AnnT table. The C header's
// distinct handle types (HnswApif32, ...) are all this record, so one release function
// takes a handle of any kind.
#pragma once

#include <memory>
#include <utility>

#include "core/index/navgraph/api/annt.h"

namespace velkan {

struct Handle {
  std::unique_ptr<AnnBase> index;

  template <class T>
  AnnT<T>& as() {
    return static_cast<AnnT<T>&>(*index);
  }
};

// Wraps a finished index in a new handle of the C type H.
template <class H>
H* to_c_handle(std::unique_ptr<AnnBase> index) {
  return reinterpret_cast<H*>(new Handle{std::move(index)});
}

inline Handle& from_c_handle(void* handle) { return *static_cast<Handle*>(handle); }

}  // namespace velkan
