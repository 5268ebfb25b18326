// A stored neighbour list: entries of eight bytes (the neighbour's dense number in its store
// and the distance measured when the link was made), with room for what the list holds and
// little more. A list of at most one entry keeps it in place of the pointer and allocates
// nothing: the entries that a descent leaves on the layers above a point's level are single.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

namespace velkan {

struct Link {
  std::uint32_t seq;
  float dist_to_ref;
};
static_assert(sizeof(Link) == 8);

class NeighbourList {
 public:
  NeighbourList() noexcept : one_{0, 0.0f} {}
  NeighbourList(const NeighbourList&) = delete;
  NeighbourList& operator=(const NeighbourList&) = delete;
  ~NeighbourList() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Link* data() const noexcept { return cap_ <= 1 ? &one_ : heap_; }
  Link* data() noexcept { return cap_ <= 1 ? &one_ : heap_; }
  const Link* begin() const noexcept { return data(); }
  const Link* end() const noexcept { return data() + size_; }
  const Link& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const Link> span() const noexcept { return {data(), size_}; }

  // Replaces the entries; room for exactly these (to the allocator's granularity).
  void assign(const Link* links, std::size_t n) {
    if (n > cap_ || room_for(n) < cap_) reallocate(room_for(n));
    if (n != 0) std::memmove(data(), links, n * sizeof(Link));
    size_ = static_cast<std::uint32_t>(n);
  }

  void insert(std::size_t pos, Link link) {
    if (size_ == cap_) reallocate(room_for(std::size_t{size_} + 1));
    Link* d = data();
    std::memmove(d + pos + 1, d + pos, (size_ - pos) * sizeof(Link));
    d[pos] = link;
    ++size_;
  }

  void push_back(Link link) { insert(size_, link); }
  void pop_back() noexcept { --size_; }

  // Empties the list and gives its storage back.
  void release() noexcept {
    if (cap_ > 1) std::free(heap_);
    one_ = Link{0, 0.0f};
    cap_ = 1;
    size_ = 0;
  }

 private:
  // Allocations come in steps of 16 bytes after an 8-byte header: an odd number of entries
  // fills a step exactly.
  static std::size_t room_for(std::size_t n) noexcept { return n <= 1 ? 1 : (n | 1); }

  void reallocate(std::size_t cap) {
    if (cap <= 1) {
      const Link keep = size_ != 0 ? data()[0] : Link{0, 0.0f};
      if (cap_ > 1) std::free(heap_);
      one_ = keep;
    } else if (cap_ <= 1) {
      auto* p = static_cast<Link*>(std::malloc(cap * sizeof(Link)));
      if (p == nullptr) throw std::bad_alloc();
      if (size_ != 0) p[0] = one_;
      heap_ = p;
    } else {
      auto* p = static_cast<Link*>(std::realloc(heap_, cap * sizeof(Link)));
      if (p == nullptr) throw std::bad_alloc();
      heap_ = p;
    }
    cap_ = static_cast<std::uint32_t>(cap);
  }

  union {
    Link* heap_;
    Link one_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 1;
};
static_assert(sizeof(NeighbourList) == 16);

}  // namespace velkan
