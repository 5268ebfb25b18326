// Where a store keeps its points: records placed by their dense number, which is how an
// eight-byte list entry finds its point, and an arena for the rare vector longer than a
// record has room for (bump-allocated in large blocks: no allocator header per vector).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/index/navgraph/hnsw/point.h"
#include "platform/failure.h"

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
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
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

// Records by dense number. A record's place is computed from its number, so a list entry
// reaches its point without reading any table: chunk k holds the 2^k numbers whose
// seq + kFirst has its highest bit at k, so chunks double in size (the memory reserved is at
// most twice what is used, and pages never touched never become resident) and there are at
// most 33 of them. Every record has the same size, set by the first one: a header and room
// for a vector as long as the first; a longer vector is kept apart (see Point).
//
// Chunks never move, so a reader needs no lock: a number is only ever reached through a list
// or the entry point, which were filled, under their own locks, after the number's record was.
//
// Beside each record, where its layer-0 list keeps its entries: a hint for prefetching only,
// kept apart so that a search can ask for a list without reading the record. It is written
// under the owner's lock whenever the list moves and read without one, so it may be stale,
// which a prefetch does not mind.
template <class P, class E>
class PointTable {
 public:
  PointTable() = default;
  PointTable(PointTable&& other) noexcept
      : next_(std::exchange(other.next_, 0)),
        stride_(std::exchange(other.stride_, 0)),
        room_(std::exchange(other.room_, 0)) {
    for (std::size_t k = 0; k < kChunks; ++k) {
      records_[k] = std::exchange(other.records_[k], nullptr);
      hints_[k] = std::exchange(other.hints_[k], nullptr);
    }
  }
  PointTable& operator=(PointTable&&) = delete;
  ~PointTable() {
    for (std::size_t k = 0; k < kChunks; ++k) {
      std::free(records_[k]);
      std::free(hints_[k]);
    }
  }

  // The next dense number and the memory of its record, 64-byte aligned.
  // The first call sets the record size to header bytes plus room for vector_bytes, at least
  // min_room.
  std::pair<std::uint32_t, void*> allocate(std::size_t header, std::size_t vector_bytes,
                                           std::size_t min_room) {
    std::lock_guard lock(mutex_);
    // kNoSeq itself names no point.
    VELKAN_CHECK(next_ < kNoSeq, "more points than an index can number");
    if (stride_ == 0) {
      // No size wraps around: a record this large cannot be allocated anyway.
      if (vector_bytes > kMaxRecord) throw std::bad_alloc();
      room_ = std::max((vector_bytes + kAlign - 1) & ~(kAlign - 1), min_room);
      stride_ = header + room_;
    }
    const std::uint32_t seq = next_;
    const auto [k, i] = place(seq);
    if (records_[k] == nullptr) {
      const std::size_t n = std::size_t{1} << (k + kFirstBits);
      if (stride_ > std::numeric_limits<std::size_t>::max() / 2 / n) throw std::bad_alloc();
      // Both parts of a chunk exist before either is published: a chunk with records is
      // taken to have its hints too.
      std::unique_ptr<std::byte, Free> records(allocate_records(n * stride_));
      auto* hints =
          static_cast<std::atomic<const E*>*>(hint_allocator(n * sizeof(std::atomic<const E*>)));
      if (hints == nullptr) throw std::bad_alloc();
      records_[k] = records.release();
      hints_[k] = hints;
    }
    ::new (&hints_[k][i]) std::atomic<const E*>(nullptr);
    ++next_;
    return {seq, records_[k] + i * stride_};
  }

  // How a chunk's hints are allocated (std::malloc; tests make it fail).
  static inline void* (*hint_allocator)(std::size_t) = std::malloc;

  P* operator[](std::uint32_t seq) const noexcept {
    const auto [k, i] = place(seq);
    return reinterpret_cast<P*>(records_[k] + i * stride_);
  }

  // Bytes of vector a record holds in place.
  std::size_t room() const noexcept { return room_; }

  const E* list0(std::uint32_t seq) const noexcept {
    return hint(seq).load(std::memory_order_relaxed);
  }
  void set_list0(std::uint32_t seq, const E* at) const noexcept {
    hint(seq).store(at, std::memory_order_relaxed);
  }
  void prefetch_list0(std::uint32_t seq) const noexcept { __builtin_prefetch(&hint(seq)); }

 private:
  static constexpr std::size_t kAlign = 64;
  // The first chunk holds 2^kFirstBits records: the small ones are not worth a chunk each.
  static constexpr unsigned kFirstBits = 6;
  static constexpr std::size_t kChunks = 33;

  struct Place {
    unsigned chunk;
    std::size_t index;
  };
  static Place place(std::uint32_t seq) noexcept {
    const std::uint64_t s = std::uint64_t{seq} + (std::uint64_t{1} << kFirstBits);
    const unsigned k = static_cast<unsigned>(std::bit_width(s)) - 1;
    return {k - kFirstBits, static_cast<std::size_t>(s - (std::uint64_t{1} << k))};
  }
  // A chunk of records. A large one is asked to be backed by huge pages where the system
  // offers them: searches reach records at random, and a page per 2 MB instead of per 4 KB
  // spares most address translation misses and page faults.
  static std::byte* allocate_records(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugePage) {
      // Only whole huge pages: a huge page is resident as soon as one byte of it is touched,
      // so the chunk's last part keeps small pages, which fill as records arrive.
      void* p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) & ~(kHugePage - 1));
      if (p == nullptr) throw std::bad_alloc();
      ::madvise(p, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
      return static_cast<std::byte*>(p);
    }
#endif
    void* p = std::aligned_alloc(kAlign, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<std::byte*>(p);
  }
  struct Free {
    void operator()(std::byte* p) const noexcept { std::free(p); }
  };
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kMaxRecord = std::numeric_limits<std::size_t>::max() / 4;

  std::atomic<const E*>& hint(std::uint32_t seq) const noexcept {
    const auto [k, i] = place(seq);
    return hints_[k][i];
  }

  std::mutex mutex_;
  std::uint32_t next_ = 0;
  std::size_t stride_ = 0;
  std::size_t room_ = 0;
  std::byte* records_[kChunks] = {};
  std::atomic<const E*>* hints_[kChunks] = {};
};

}  // namespace velkan
