// velkan as a C caller uses it: every call goes through the exported functions of a shared
// library opened at run time, so that one benchmark binary can measure an older build too.
#include <dlfcn.h>
#include <velkan/velkan.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {
namespace {

// The exported functions the benchmark calls, typed by the public header's declarations.
struct Api {
  // Each pointer stays null until bind fills it in the constructor; decltype ties its signature to
  // the header this benchmark was compiled against, not to the library that is loaded.
  decltype(&::new_hnsw_f32) new_hnsw_f32 = nullptr;
  decltype(&::insert_f32) insert_f32 = nullptr;
  decltype(&::parallel_insert_f32) parallel_insert_f32 = nullptr;
  decltype(&::search_neighbours_f32) search_neighbours_f32 = nullptr;
  decltype(&::parallel_search_neighbours_f32) parallel_search_neighbours_f32 = nullptr;
  decltype(&::file_dump_f32) file_dump_f32 = nullptr;
  decltype(&::load_hnswdump_f32_DistL2) load_hnswdump_f32_DistL2 = nullptr;
  decltype(&::drop_hnsw_f32) drop_hnsw_f32 = nullptr;
};

// Looks the symbol up by name and throws, naming it, when the library does not export it, so an
// incomplete library fails at construction rather than at its first call.
template <class F>
void bind(void* lib, F& f, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) throw std::runtime_error(std::string("velkan library lacks ") + name);
  f = reinterpret_cast<F>(p);
}

// Frees one answer as the header's conventions ask: an empty array is the address 8.
void free_answer(NeighbourhoodApi& n) {
  // Only a positive count reaches std::free, so the placeholder address of an empty answer is
  // never freed.
  if (n.nb_neighbours > 0) std::free(n.neighbours);
}

// Holds at most one built index and one reloaded index; every call passes dim_ fixed at
// construction, and the loaded library is never closed.
class Velkan final : public Library {
 public:
  Velkan(const std::string& lib_path, std::size_t dim) : dim_(dim) {
    // RTLD_NOW resolves every symbol at load time, so an unresolvable library fails here;
    // RTLD_LOCAL keeps its symbols out of later lookups by other objects.
    lib_ = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    bind(lib_, api_.new_hnsw_f32, "new_hnsw_f32");
    bind(lib_, api_.insert_f32, "insert_f32");
    bind(lib_, api_.parallel_insert_f32, "parallel_insert_f32");
    bind(lib_, api_.search_neighbours_f32, "search_neighbours_f32");
    bind(lib_, api_.parallel_search_neighbours_f32, "parallel_search_neighbours_f32");
    bind(lib_, api_.file_dump_f32, "file_dump_f32");
    bind(lib_, api_.load_hnswdump_f32_DistL2, "load_hnswdump_f32_DistL2");
    bind(lib_, api_.drop_hnsw_f32, "drop_hnsw_f32");
  }
  // The library stays loaded: its worker pool lives until the process ends.
  ~Velkan() override {
    // Both drops leave their pointer null, so either order is harmless and a second drop does
    // nothing.
    drop_reloaded();
    drop();
  }

  void build_parallel(const Matrix& data) override {
    // Each id is its row index, so data_id values in answers map straight back to rows of data.
    create(data.rows);
    std::vector<const float*> rows(data.rows);
    std::vector<std::uint64_t> ids(data.rows);
    for (std::size_t r = 0; r < data.rows; ++r) {
      rows[r] = data.row(r).data();
      ids[r] = r;
    }
    api_.parallel_insert_f32(index_, data.rows, dim_, rows.data(), ids.data());
  }

  void build_one_thread(const Matrix& data) override {
    // Same ids as the parallel build, inserted one row at a time in row order.
    create(data.rows);
    for (std::size_t r = 0; r < data.rows; ++r)
      api_.insert_f32(index_, dim_, data.row(r).data(), r);
  }

  void search_one(std::span<const float> query, std::size_t ef,
                  std::vector<std::uint64_t>& ids) override {
    // The library allocates the answer; ids are copied out before its array and then the struct
    // itself are freed.
    NeighbourhoodApi* answer = api_.search_neighbours_f32(index_, dim_, query.data(), kK, ef);
    collect(*answer, ids);
    free_answer(*answer);
    std::free(answer);
  }

  void search_batch(const Matrix& queries, std::size_t ef,
                    std::vector<std::vector<std::uint64_t>>& ids) override {
    std::vector<const float*> rows(queries.rows);
    for (std::size_t r = 0; r < queries.rows; ++r) rows[r] = queries.row(r).data();
    NeighbourhoodBatchApi* batch =
        api_.parallel_search_neighbours_f32(index_, queries.rows, dim_, rows.data(), kK, ef);
    // ids takes the count the library reports, not queries.rows.
    ids.resize(batch->nb_request);
    for (std::size_t q = 0; q < batch->nb_request; ++q) {
      collect(batch->neighbourhoods[q], ids[q]);
      free_answer(batch->neighbourhoods[q]);
    }
    // With zero requests the array is the empty-array placeholder, so it is freed only when
    // nb_request is positive.
    if (batch->nb_request > 0) std::free(batch->neighbourhoods);
    std::free(batch);
  }

  std::vector<std::string> dump(const std::string& base) override {
    // The library signals success by returning 1; any other value throws.
    if (api_.file_dump_f32(index_, base.size(), base.data()) != 1) {
      throw std::runtime_error("file_dump_f32 failed for " + base);
    }
    return {base + ".hnsw.graph", base + ".hnsw.data"};
  }

  void reload(const std::string& base) override {
    // Dropping the previous reload first keeps only one reloaded index alive; index_ is untouched
    // and remains searchable.
    drop_reloaded();
    reloaded_ = api_.load_hnswdump_f32_DistL2(base.size(), base.data());
    if (reloaded_ == nullptr)
      throw std::runtime_error("load_hnswdump_f32_DistL2 failed for " + base);
  }

  void drop_reloaded() override {
    if (reloaded_ != nullptr) api_.drop_hnsw_f32(reloaded_);
    reloaded_ = nullptr;
  }

  void drop() override {
    if (index_ != nullptr) api_.drop_hnsw_f32(index_);
    index_ = nullptr;
  }

 private:
  void create(std::size_t n) {
    // Dropping first means a rebuild never keeps the old index alive beside the new one.
    drop();
    const std::string name = "DistL2";
    // The distance name goes with its length, and the row count goes in as n.
    index_ =
        api_.new_hnsw_f32(kMaxNbConnection, kEfConstruction, name.size(), name.data(), n, kNbLayer);
    if (index_ == nullptr) throw std::runtime_error("new_hnsw_f32 gave no index");
  }

  static void collect(const NeighbourhoodApi& answer, std::vector<std::uint64_t>& ids) {
    // Clearing first keeps a reused vector free of an earlier query's ids; order is the library's.
    ids.clear();
    for (std::int64_t i = 0; i < answer.nb_neighbours; ++i)
      ids.push_back(answer.neighbours[i].data_id);
  }

  std::size_t dim_;
  void* lib_ = nullptr;
  Api api_;
  HnswApif32* index_ = nullptr;
  HnswApif32* reloaded_ = nullptr;
};

}  // namespace

// Throws from the constructor when the library cannot be opened or lacks a bound symbol.
std::unique_ptr<Library> make_velkan(const std::string& lib_path, std::size_t dim) {
  return std::make_unique<Velkan>(lib_path, dim);
}

}  // namespace bench
