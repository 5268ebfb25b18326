// Per-thread scratch that belongs to one call at a time. A call takes a table from its
// thread's free list (or makes one) and gives it back when it ends, so a call nested on the
// same thread, as when a caller's distance function searches another index, gets a table of
// its own while the outer call's marks stay intact. Tables keep their memory from call to call.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace velkan {

template <class S>
class ScratchLease {
 public:
  ScratchLease() : item_(take()) {}
  ~ScratchLease() {
    try {
      free_list().push_back(std::move(item_));
    } catch (...) {
      // No room to keep it: the table is released instead.
    }
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  S& operator*() const { return *item_; }
  S* operator->() const { return item_.get(); }

 private:
  static std::vector<std::unique_ptr<S>>& free_list() {
    thread_local std::vector<std::unique_ptr<S>> list;
    return list;
  }
  static std::unique_ptr<S> take() {
    std::vector<std::unique_ptr<S>>& list = free_list();
    if (list.empty()) return std::make_unique<S>();
    std::unique_ptr<S> item = std::move(list.back());
    list.pop_back();
    return item;
  }

  std::unique_ptr<S> item_;
};

}  // namespace velkan
