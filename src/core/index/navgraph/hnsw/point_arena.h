// Where a store keeps its points: records bump-allocated in large blocks (no allocation and no
// allocator header per point), and a table from a point's dense number to its record, which
// is how an eight-byte list entry finds its point.
#pragma once

#include <algorithm>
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

// Dense number -> record. Chunks are never moved, so a reader needs no lock: a number is
// only ever reached through a list or the entry point, which were filled, under their own
// locks, after the number's slot was.
template <class P>
class PointTable {
 public:
  // The directory is zeroed by calloc, which for a block this size maps fresh zero pages:
  // only the pages of chunks in use ever become resident.
  PointTable() : chunks_(static_cast<P***>(std::calloc(kChunks, sizeof(P**)))) {
    if (chunks_ == nullptr) throw std::bad_alloc();
  }
  PointTable(PointTable&& other) noexcept : chunks_(std::exchange(other.chunks_, nullptr)) {}
  PointTable& operator=(PointTable&&) = delete;
  ~PointTable() {
    if (chunks_ == nullptr) return;
    for (std::size_t c = 0; c < kChunks && chunks_[c] != nullptr; ++c) delete[] chunks_[c];
    std::free(chunks_);
  }

  P* operator[](std::uint32_t seq) const noexcept {
    return chunks_[seq >> kChunkBits][seq & (kChunkSize - 1)];
  }

  // The slot of seq, its chunk made when missing. Numbers are given in increasing order by
  // one writer at a time.
  void set(std::uint32_t seq, P* point) {
    P**& chunk = chunks_[seq >> kChunkBits];
    // Slots are read only once set: the chunk needs no zeroing.
    if (chunk == nullptr) chunk = new P*[kChunkSize];
    chunk[seq & (kChunkSize - 1)] = point;
  }

 private:
  static constexpr unsigned kChunkBits = 14;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunks = (std::size_t{1} << 32) >> kChunkBits;

  P*** chunks_;
};

}  // namespace velkan
