// The implementation of AnnT by an index: every operation forwards to the index, the dump
// to the dump writer.
#pragma once

#include <memory>

#include "core/index/navgraph/api/annt.h"
#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/hnsw/hnsw.h"

namespace velkan {

// Each call goes straight to the owned index, with no locking or checks added here, so the index's
// own rules on threads and input hold unchanged.
template <class T, class D>
class HnswApi final : public AnnT<T> {
 public:
  using Index = Hnsw<T, D>;
  using typename AnnT<T>::DataRef;

  // Takes sole ownership of the index, which lives as long as this object and is released by its
  // destructor.
  explicit HnswApi(std::unique_ptr<Index> index) : index_(std::move(index)) {}

  void insert_data(std::span<const T> data, std::uint64_t id) override {
    index_->insert(data, id);
  }
  std::vector<Neighbour> search_neighbours(std::span<const T> data, std::uint64_t knbn,
                                           std::uint64_t ef_s) override {
    return index_->search(data, knbn, ef_s);
  }
  void parallel_insert_data(std::span<const DataRef> data) override {
    index_->parallel_insert(data);
  }
  std::vector<std::vector<Neighbour>> parallel_search_neighbours(
      std::span<const std::span<const T>> data, std::uint64_t knbn,
      std::uint64_t ef_s) override {
    return index_->parallel_search(data, knbn, ef_s);
  }
  // The qualified name reaches the free dump writer; unqualified, the call would resolve to this
  // override and recurse.
  std::expected<int, std::string> file_dump(std::string_view base_name) override {
    return velkan::file_dump(*index_, base_name);
  }

  // Reaches operations AnnT does not offer; the reference is valid only while this object lives.
  Index& index() { return *index_; }

 private:
  std::unique_ptr<Index> index_;
};

}  // namespace velkan
