// Builds velkan's in-memory index and hnswlib's over the same clustered data, then compares
// build time, memory, recall@10 and queries per second at several search widths.
//
// Each library runs in its own child process, so that the peak resident size and the memory
// left behind by one index never show up in the other's figures.
#include <hnswlib/hnswlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/hnsw/hnsw.h"

namespace {

constexpr std::size_t kK = 10;
constexpr std::array<std::size_t, 5> kEfs = {16, 32, 64, 128, 256};
constexpr std::size_t kMaxNbConnection = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kNbLayer = 16;

struct Options {
  std::size_t n = 100000;
  std::size_t dim = 128;
  std::size_t queries = 10000;
  std::size_t clusters = 100;
  std::size_t single = 2000;  // queries timed on one thread
  std::uint64_t seed = 1;
  std::size_t threads = 0;  // 0: one per logical processor
  std::size_t repeat = 3;   // timed passes per width; the fastest counts
  std::string lib = "both";
};

[[noreturn]] void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--n N] [--dim D] [--queries Q] [--clusters C] [--single S]\n"
               "          [--seed S] [--threads T] [--repeat R]\n"
               "          [--lib both|velkan|hnswlib]\n",
               prog);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    const char* v = argv[++i];
    auto num = [&] { return static_cast<std::size_t>(std::strtoull(v, nullptr, 10)); };
    if (a == "--n")
      o.n = num();
    else if (a == "--dim")
      o.dim = num();
    else if (a == "--queries")
      o.queries = num();
    else if (a == "--clusters")
      o.clusters = num();
    else if (a == "--single")
      o.single = num();
    else if (a == "--seed")
      o.seed = num();
    else if (a == "--threads")
      o.threads = num();
    else if (a == "--repeat")
      o.repeat = num();
    else if (a == "--lib")
      o.lib = v;
    else
      usage(argv[0]);
  }
  if (o.n == 0 || o.dim == 0 || o.queries == 0 || o.clusters == 0 || o.repeat == 0) {
    usage(argv[0]);
  }
  if (o.lib != "both" && o.lib != "velkan" && o.lib != "hnswlib") usage(argv[0]);
  return o;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Row-major vectors, one per row.
struct Matrix {
  std::size_t rows = 0;
  std::size_t dim = 0;
  std::vector<float> values;

  std::span<const float> row(std::size_t i) const { return {values.data() + i * dim, dim}; }
};

// Data and queries from the same Gaussian clusters (unit spread around centres drawn
// uniformly in [-10, 10]^dim).
std::pair<Matrix, Matrix> clustered(const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& x : centres) x = centre(rng);
  auto draw = [&](std::size_t rows) {
    Matrix m{rows, o.dim, std::vector<float>(rows * o.dim)};
    for (std::size_t r = 0; r < rows; ++r) {
      const float* c = centres.data() + (rng() % o.clusters) * o.dim;
      float* v = m.values.data() + r * o.dim;
      for (std::size_t i = 0; i < o.dim; ++i) v[i] = c[i] + noise(rng);
    }
    return m;
  };
  Matrix data = draw(o.n);
  Matrix queries = draw(o.queries);
  return {std::move(data), std::move(queries)};
}

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
    });
  }
  for (auto& th : pool) th.join();
}

// Exact k nearest data rows of every query. Each block of queries is compared with one data
// row at a time, every query in its own accumulator summed in element order: the same sums as
// DistL2 (before the root), only several of them in flight at once.
std::vector<std::uint32_t> ground_truth(const Matrix& data, const Matrix& queries,
                                        std::size_t threads) {
  constexpr std::size_t kBlock = 8;
  const std::size_t dim = data.dim;
  const std::size_t nblocks = (queries.rows + kBlock - 1) / kBlock;
  std::vector<std::uint32_t> truth(queries.rows * kK);
  parallel_for(nblocks, threads, [&](std::size_t b) {
    const std::size_t q0 = b * kBlock;
    const std::size_t nq = std::min(kBlock, queries.rows - q0);
    std::vector<float> qt(dim * kBlock, 0.0f);  // transposed: element-major
    for (std::size_t q = 0; q < nq; ++q) {
      for (std::size_t i = 0; i < dim; ++i) qt[i * kBlock + q] = queries.row(q0 + q)[i];
    }
    using Hit = std::pair<float, std::uint32_t>;
    std::array<std::vector<Hit>, kBlock> best;  // max-heaps of size k
    for (std::size_t r = 0; r < data.rows; ++r) {
      const float* x = data.values.data() + r * dim;
      std::array<float, kBlock> acc;
      acc.fill(-0.0f);
      for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t q = 0; q < kBlock; ++q) {
          const float d = qt[i * kBlock + q] - x[i];
          acc[q] += d * d;
        }
      }
      for (std::size_t q = 0; q < nq; ++q) {
        auto& h = best[q];
        const Hit hit{acc[q], static_cast<std::uint32_t>(r)};
        if (h.size() < kK) {
          h.push_back(hit);
          std::push_heap(h.begin(), h.end());
        } else if (hit < h.front()) {
          std::pop_heap(h.begin(), h.end());
          h.back() = hit;
          std::push_heap(h.begin(), h.end());
        }
      }
    }
    for (std::size_t q = 0; q < nq; ++q) {
      for (std::size_t j = 0; j < best[q].size(); ++j) {
        truth[(q0 + q) * kK + j] = best[q][j].second;
      }
    }
  });
  return truth;
}

long rss_kb() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Highest resident size seen while it lives, sampled every few milliseconds.
class RssSampler {
 public:
  RssSampler() : peak_(rss_kb()), thread_([this] { run(); }) {}
  ~RssSampler() { stop(); }
  long stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
    }
    return peak_;
  }

 private:
  void run() {
    while (!done_.load()) {
      peak_ = std::max(peak_, rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peak_ = std::max(peak_, rss_kb());
  }
  long peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct EfResult {
  double recall = 0;
  double qps_single = 0;
  double qps_parallel = 0;
};

// Plain data, sent from the child process through a pipe.
struct Result {
  bool ok = false;
  double build_s = 0;
  double teardown_s = 0;
  long rss_before_kb = 0;
  long rss_build_peak_kb = 0;
  long rss_after_build_kb = 0;
  long max_rss_kb = 0;
  std::array<EfResult, kEfs.size()> efs{};
};

double recall(const std::vector<std::uint32_t>& truth, std::size_t q,
              std::span<const std::uint64_t> found) {
  std::size_t hits = 0;
  for (std::uint64_t id : found) {
    const auto* t = truth.data() + q * kK;
    hits += static_cast<std::size_t>(std::count(t, t + kK, static_cast<std::uint32_t>(id)));
  }
  return static_cast<double>(hits);
}

// The library-specific part: build, then per width timed single-thread passes over the
// first `single` queries and parallel batches over all of them, the batches giving recall.
struct Library {
  virtual ~Library() = default;
  virtual void build(const Matrix& data) = 0;
  // Ids of the k nearest, nearest first.
  virtual void search_one(std::span<const float> q, std::size_t ef,
                          std::vector<std::uint64_t>& out) = 0;
  virtual std::vector<std::vector<std::uint64_t>> search_batch(const Matrix& queries,
                                                               std::size_t ef) = 0;
  virtual void drop() = 0;
};

class Velkan final : public Library {
 public:
  void build(const Matrix& data) override {
    index_ = std::make_unique<Index>(kMaxNbConnection, data.rows, kNbLayer, kEfConstruction,
                                     velkan::DistL2{});
    std::vector<std::pair<std::span<const float>, std::uint64_t>> items;
    items.reserve(data.rows);
    for (std::size_t r = 0; r < data.rows; ++r) items.emplace_back(data.row(r), r);
    index_->parallel_insert(items);
  }
  void search_one(std::span<const float> q, std::size_t ef,
                  std::vector<std::uint64_t>& out) override {
    out.clear();
    for (const auto& n : index_->search(q, kK, ef)) out.push_back(n.data_id);
  }
  std::vector<std::vector<std::uint64_t>> search_batch(const Matrix& queries,
                                                       std::size_t ef) override {
    std::vector<std::span<const float>> qs;
    qs.reserve(queries.rows);
    for (std::size_t r = 0; r < queries.rows; ++r) qs.push_back(queries.row(r));
    auto answers = index_->parallel_search(qs, kK, ef);
    std::vector<std::vector<std::uint64_t>> ids(answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      for (const auto& n : answers[i]) ids[i].push_back(n.data_id);
    }
    return ids;
  }
  void drop() override { index_.reset(); }

 private:
  using Index = velkan::Hnsw<float, velkan::DistL2>;
  std::unique_ptr<Index> index_;
};

class Peer final : public Library {
 public:
  Peer(std::size_t dim, std::size_t threads, std::uint64_t seed)
      : space_(dim), threads_(threads), seed_(seed) {}

  void build(const Matrix& data) override {
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space_, data.rows, kMaxNbConnection,
                                                               kEfConstruction, seed_);
    // The first point alone, as the peer's own batch loader does.
    index_->addPoint(data.row(0).data(), 0);
    parallel_for(data.rows - 1, threads_,
                 [&](std::size_t i) { index_->addPoint(data.row(i + 1).data(), i + 1); });
  }
  void search_one(std::span<const float> q, std::size_t ef,
                  std::vector<std::uint64_t>& out) override {
    index_->setEf(ef);
    collect(q, out);
  }
  std::vector<std::vector<std::uint64_t>> search_batch(const Matrix& queries,
                                                       std::size_t ef) override {
    index_->setEf(ef);
    std::vector<std::vector<std::uint64_t>> ids(queries.rows);
    parallel_for(queries.rows, threads_, [&](std::size_t i) { collect(queries.row(i), ids[i]); });
    return ids;
  }
  void drop() override { index_.reset(); }

 private:
  void collect(std::span<const float> q, std::vector<std::uint64_t>& out) const {
    auto heap = index_->searchKnn(q.data(), kK);  // farthest on top
    out.assign(heap.size(), 0);
    for (std::size_t i = heap.size(); i-- > 0; heap.pop()) out[i] = heap.top().second;
  }

  hnswlib::L2Space space_;
  std::size_t threads_;
  std::uint64_t seed_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

Result measure(Library& lib, const Matrix& data, const Matrix& queries,
               const std::vector<std::uint32_t>& truth, std::size_t single, std::size_t repeat) {
  Result r;
  r.rss_before_kb = rss_kb();
  {
    RssSampler sampler;
    const auto t0 = Clock::now();
    lib.build(data);
    r.build_s = seconds_since(t0);
    r.rss_build_peak_kb = sampler.stop();
  }
  r.rss_after_build_kb = rss_kb();
  r.rss_build_peak_kb = std::max(r.rss_build_peak_kb, r.rss_after_build_kb);

  const std::size_t nsingle = std::min(single, queries.rows);
  std::vector<std::uint64_t> out;
  for (std::size_t e = 0; e < kEfs.size(); ++e) {
    const std::size_t ef = kEfs[e];
    EfResult& er = r.efs[e];
    // Best of several passes: the machine may be shared, and a slow pass says nothing about
    // the index.
    std::vector<std::vector<std::uint64_t>> answers;
    for (std::size_t pass = 0; pass < repeat; ++pass) {
      if (nsingle > 0) {
        const auto t0 = Clock::now();
        for (std::size_t q = 0; q < nsingle; ++q) lib.search_one(queries.row(q), ef, out);
        er.qps_single = std::max(er.qps_single, static_cast<double>(nsingle) / seconds_since(t0));
      }
      const auto t0 = Clock::now();
      answers = lib.search_batch(queries, ef);
      er.qps_parallel =
          std::max(er.qps_parallel, static_cast<double>(queries.rows) / seconds_since(t0));
    }
    double hits = 0;
    for (std::size_t q = 0; q < answers.size(); ++q) hits += recall(truth, q, answers[q]);
    er.recall = hits / static_cast<double>(queries.rows * kK);
  }
  r.max_rss_kb = max_rss_kb();
  const auto t0 = Clock::now();
  lib.drop();
  r.teardown_s = seconds_since(t0);
  r.ok = true;
  return r;
}

// Runs f in a child process and returns what it reported; a failed child gives ok == false.
Result in_child(const std::function<Result()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return f();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return f();
  }
  if (pid == 0) {
    close(fds[0]);
    const Result r = f();
    std::fflush(stdout);
    const char* p = reinterpret_cast<const char*>(&r);
    std::size_t left = sizeof r;
    while (left > 0) {
      const ssize_t w = write(fds[1], p, left);
      if (w <= 0) _exit(1);
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  Result r;
  char* p = reinterpret_cast<char*>(&r);
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = read(fds[0], p + got, sizeof r - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r = Result{};
  return r;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

void print(const Options& o, const Result& v, const Result& h) {
  auto cell = [](bool ok, double x, const char* fmt) {
    static char buf[64];
    if (!ok) return std::string("-");
    std::snprintf(buf, sizeof buf, fmt, x);
    return std::string(buf);
  };
  auto row = [&](const char* name, double a, double b, const char* fmt) {
    std::printf("%-26s %12s %12s\n", name, cell(v.ok, a, fmt).c_str(), cell(h.ok, b, fmt).c_str());
  };
  std::printf("\n%-26s %12s %12s\n", "", "velkan", "hnswlib");
  row("build (s)", v.build_s, h.build_s, "%.2f");
  row("build inserts/s", static_cast<double>(o.n) / v.build_s, static_cast<double>(o.n) / h.build_s,
      "%.0f");
  row("RSS before build (MB)", mb(v.rss_before_kb), mb(h.rss_before_kb), "%.1f");
  row("RSS growth, build (MB)", mb(v.rss_after_build_kb - v.rss_before_kb),
      mb(h.rss_after_build_kb - h.rss_before_kb), "%.1f");
  row("RSS peak growth, build", mb(v.rss_build_peak_kb - v.rss_before_kb),
      mb(h.rss_build_peak_kb - h.rss_before_kb), "%.1f");
  row("ru_maxrss (MB)", mb(v.max_rss_kb), mb(h.max_rss_kb), "%.1f");
  row("teardown (s)", v.teardown_s, h.teardown_s, "%.3f");

  std::printf("\n%5s | %17s | %21s | %21s\n", "", "recall@10", "QPS, 1 thread", "QPS, batch");
  std::printf("%5s | %8s %8s | %10s %10s | %10s %10s\n", "ef", "velkan", "hnswlib", "velkan",
              "hnswlib", "velkan", "hnswlib");
  for (std::size_t e = 0; e < kEfs.size(); ++e) {
    const EfResult& a = v.efs[e];
    const EfResult& b = h.efs[e];
    std::printf("%5zu | %8s %8s | %10s %10s | %10s %10s\n", kEfs[e],
                cell(v.ok, a.recall, "%.4f").c_str(), cell(h.ok, b.recall, "%.4f").c_str(),
                cell(v.ok, a.qps_single, "%.0f").c_str(), cell(h.ok, b.qps_single, "%.0f").c_str(),
                cell(v.ok, a.qps_parallel, "%.0f").c_str(),
                cell(h.ok, b.qps_parallel, "%.0f").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::size_t threads =
      o.threads > 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  // The index's worker pool reads this when it is made (in the child, after the fork).
  if (o.threads > 0) setenv("VELKAN_NUM_THREADS", std::to_string(o.threads).c_str(), 1);

  std::printf(
      "data: n=%zu dim=%zu clusters=%zu queries=%zu (1-thread timing on %zu) seed=%llu "
      "threads=%zu repeat=%zu\n",
      o.n, o.dim, o.clusters, o.queries, std::min(o.single, o.queries),
      static_cast<unsigned long long>(o.seed), threads, o.repeat);
  std::printf("index: max_nb_connection=%zu ef_construction=%zu k=%zu\n", kMaxNbConnection,
              kEfConstruction, kK);
  auto t0 = Clock::now();
  const auto [data, queries] = clustered(o);
  std::printf("data generated in %.2f s\n", seconds_since(t0));
  t0 = Clock::now();
  const auto truth = ground_truth(data, queries, threads);
  std::printf("exact neighbours in %.2f s\n", seconds_since(t0));

  Result v;
  Result h;
  if (o.lib != "hnswlib") {
    v = in_child([&] {
      Velkan lib;
      return measure(lib, data, queries, truth, o.single, o.repeat);
    });
    if (!v.ok) std::fprintf(stderr, "velkan run failed\n");
  }
  if (o.lib != "velkan") {
    h = in_child([&] {
      Peer lib(o.dim, threads, o.seed);
      return measure(lib, data, queries, truth, o.single, o.repeat);
    });
    if (!h.ok) std::fprintf(stderr, "hnswlib run failed\n");
  }
  print(o, v, h);
  return (o.lib != "hnswlib" && !v.ok) || (o.lib != "velkan" && !h.ok) ? 1 : 0;
}
