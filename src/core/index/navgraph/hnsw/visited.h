// The scratch of one layer search: the set of points it has reached, keyed by their dense
// number in the store (a two-byte mark per point, set when it holds the current epoch, so
// clearing costs one increment and, once every 65,535 searches, one pass over the marks),
// and a buffer for the neighbours a step measures.
//
// A thread keeps its scratch from call to call, but one call at a time owns it: a call nested
// on the same thread (a caller's distance function that searches another index) takes a
// scratch of its own from the thread's stack, so that it cannot wipe the marks of the call
// it runs inside.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace velkan {

class SearchScratch {
 public:
  // Starts a new, empty set.
  void clear() {
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }

  // Adds the point; false when it was already there.
  bool insert(std::uint32_t seq) {
    if (seq >= marks_.size()) [[unlikely]] {
      marks_.resize(std::max<std::size_t>(std::size_t{seq} + 1, marks_.size() * 2), 0);
    }
    if (marks_[seq] == epoch_) return false;
    marks_[seq] = epoch_;
    return true;
  }

  // Dense numbers of the neighbours newly reached by one expansion.
  std::vector<std::uint32_t> fresh;

 private:
  std::vector<std::uint16_t> marks_;
  std::uint16_t epoch_ = 0;
};

// Takes the calling thread's first free scratch, cleared, for as long as it lives.
class ScratchLease {
 public:
  ScratchLease() {
    Stack& s = stack();
    if (s.in_use == s.items.size()) s.items.push_back(std::make_unique<SearchScratch>());
    scratch_ = s.items[s.in_use++].get();
    scratch_->clear();
  }
  ~ScratchLease() { --stack().in_use; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  SearchScratch& operator*() const noexcept { return *scratch_; }
  SearchScratch* operator->() const noexcept { return scratch_; }

 private:
  // Leases end in the reverse order of their start (they live on the stack), so the ones in
  // use are always the first in_use items.
  struct Stack {
    std::vector<std::unique_ptr<SearchScratch>> items;
    std::size_t in_use = 0;
  };
  static Stack& stack() {
    thread_local Stack s;
    return s;
  }

  SearchScratch* scratch_;
};

}  // namespace velkan
