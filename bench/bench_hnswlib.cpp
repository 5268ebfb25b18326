// hnswlib through its own interface, the peer that velkan is measured against. This file is
// compiled as hnswlib's users build it (see CMakeLists.txt), so it runs its native SIMD kernels.
#include <hnswlib/hnswlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {
namespace {

// Keeps two indexes over one L2Space: the one built here, which searches and dumps use, and a copy
// loaded back from a dump, held until drop_reloaded.
class Hnswlib final : public Library {
 public:
  Hnswlib(std::size_t dim, std::size_t threads, std::uint64_t seed)
      : space_(dim), threads_(threads), seed_(seed) {}

  void build_parallel(const Matrix& data) override {
    create(data.rows);
    // The first point alone, as hnswlib's own batch loader does.
    index_->addPoint(data.row(0).data(), 0);
    // Index i of the loop is row i + 1, so the other rows get ids 1 to rows - 1 while the entry
    // point already exists.
    parallel_for(data.rows - 1, threads_,
                 [&](std::size_t i) { index_->addPoint(data.row(i + 1).data(), i + 1); });
  }

  void build_one_thread(const Matrix& data) override {
    create(data.rows);
    for (std::size_t r = 0; r < data.rows; ++r) index_->addPoint(data.row(r).data(), r);
  }

  void search_one(std::span<const float> query, std::size_t ef,
                  std::vector<std::uint64_t>& ids) override {
    index_->setEf(ef);
    collect(query, ids);
  }

  void search_batch(const Matrix& queries, std::size_t ef,
                    std::vector<std::vector<std::uint64_t>>& ids) override {
    index_->setEf(ef);
    // Sized before the threads start, so each thread writes only its own slot and no vector is
    // moved under them.
    ids.resize(queries.rows);
    parallel_for(queries.rows, threads_, [&](std::size_t q) { collect(queries.row(q), ids[q]); });
  }

  std::vector<std::string> dump(const std::string& base) override {
    const std::string file = base + ".hnswlib";
    index_->saveIndex(file);
    return {file};
  }

  void reload(const std::string& base) override {
    // Freed first, so the old copy and the new one never hold memory together.
    reloaded_.reset();
    reloaded_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space_, base + ".hnswlib");
  }

  void drop_reloaded() override { reloaded_.reset(); }

  void drop() override { index_.reset(); }

 private:
  void create(std::size_t n) {
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space_, n, kMaxNbConnection,
                                                               kEfConstruction, seed_);
  }

  void collect(std::span<const float> query, std::vector<std::uint64_t>& ids) const {
    auto heap = index_->searchKnn(query.data(), kK);  // farthest on top
    ids.assign(heap.size(), 0);
    // The heap pops farthest first, so filling from the back puts the nearest at index 0: with 10
    // results, slots 9, 8, ... 0 take them in turn.
    for (std::size_t i = heap.size(); i-- > 0; heap.pop()) ids[i] = heap.top().second;
  }

  // Declared before both indexes, so it is destroyed after them; each holds a pointer to it.
  hnswlib::L2Space space_;
  std::size_t threads_;
  std::uint64_t seed_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> reloaded_;
};

}  // namespace

std::unique_ptr<Library> make_hnswlib(std::size_t dim, std::size_t threads, std::uint64_t seed) {
  return std::make_unique<Hnswlib>(dim, threads, seed);
}

}  // namespace bench
