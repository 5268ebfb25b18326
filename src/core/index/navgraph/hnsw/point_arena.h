// Where a store keeps its points: records bump-allocated in large blocks (no allocation and no
// allocator header per point), and a table from a point's dense number to its record, which
// is how an eight-byte list entry finds its point.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace velkan {

class PointArena {
 public:
  static constexpr std::size_t kAlign = 64;

  PointArena() = default;
  PointArena(PointArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        next_(std::exchange(other.next_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        block_size_(other.block_size_) {}
  PointArena& operator=(PointArena&&) = delete;
  ~PointArena() {
    for (void* b : blocks_) std::free(b);
  }

  // Memory for one record, aligned to kAlign; it lives as long as the arena.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
      // Blocks double from a small start, so that small indexes stay small and large ones
      // take few blocks.
      const std::size_t size = std::max(bytes, block_size_);
      void* b = std::aligned_alloc(kAlign, size);
      if (b == nullptr) throw std::bad_alloc();
      blocks_.push_back(b);
      next_ = static_cast<std::byte*>(b);
      end_ = next_ + size;
      block_size_ = std::min(block_size_ * 2, kMaxBlock);
    }
    void* r = next_;
    next_ += bytes;
    return r;
  }

 private:
  static constexpr std::size_t kMaxBlock = std::size_t{4} << 20;

  std::mutex mutex_;
  std::vector<void*> blocks_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  std::size_t block_size_ = std::size_t{16} << 10;
};

// Dense number -> record, and where the record's layer-0 list keeps its entries. Chunks are
// never moved, so a reader needs no lock: a number is only ever reached through a list or the
// entry point, which were filled, under their own locks, after the number's slot was.
//
// The list's place is a hint for prefetching only, kept here so that a search can ask for a
// list without reading the record that owns it: it is written under the owner's lock whenever
// the list moves and read without one, so it may be stale, which a prefetch does not mind.
template <class P, class E>
class PointTable {
 public:
  struct Slot {
    P* point;
    std::atomic<const E*> list0;
  };

  // The directory is zeroed by calloc, which for a block this size maps fresh zero pages:
  // only the pages of chunks in use ever become resident.
  PointTable() : chunks_(static_cast<Slot**>(std::calloc(kChunks, sizeof(Slot*)))) {
    if (chunks_ == nullptr) throw std::bad_alloc();
  }
  PointTable(PointTable&& other) noexcept : chunks_(std::exchange(other.chunks_, nullptr)) {}
  PointTable& operator=(PointTable&&) = delete;
  ~PointTable() {
    if (chunks_ == nullptr) return;
    for (std::size_t c = 0; c < kChunks && chunks_[c] != nullptr; ++c) std::free(chunks_[c]);
    std::free(chunks_);
  }

  P* operator[](std::uint32_t seq) const noexcept { return slot(seq).point; }

  const E* list0(std::uint32_t seq) const noexcept {
    return slot(seq).list0.load(std::memory_order_relaxed);
  }
  void set_list0(std::uint32_t seq, const E* at) const noexcept {
    slot(seq).list0.store(at, std::memory_order_relaxed);
  }

  // The slot of seq, its chunk made when missing. Numbers are given in increasing order by
  // one writer at a time.
  void set(std::uint32_t seq, P* point) {
    Slot*& chunk = chunks_[seq >> kChunkBits];
    // Slots are read only once set: the chunk needs no zeroing.
    if (chunk == nullptr) {
      chunk = static_cast<Slot*>(std::malloc(kChunkSize * sizeof(Slot)));
      if (chunk == nullptr) throw std::bad_alloc();
    }
    Slot* s = ::new (chunk + (seq & (kChunkSize - 1))) Slot{point, {}};
    s->list0.store(nullptr, std::memory_order_relaxed);
  }

 private:
  Slot& slot(std::uint32_t seq) const noexcept {
    return chunks_[seq >> kChunkBits][seq & (kChunkSize - 1)];
  }

  static constexpr unsigned kChunkBits = 14;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunks = (std::size_t{1} << 32) >> kChunkBits;

  Slot** chunks_;
};

}  // namespace velkan
