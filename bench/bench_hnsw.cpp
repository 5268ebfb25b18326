// Builds velkan's index and hnswlib's over the same clustered data sets, then compares build
// time (all cores and one thread), memory, queries per second and recall@10 at several search
// widths, and dump and reload throughput. Prints one table per data set with the ratio of
// velkan to hnswlib beside each figure.
//
// Each measurement runs in a child process of its own, so that the peak resident size and the
// memory left behind by one index never show up in another's figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.h"

namespace bench {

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

namespace {

struct DataSet {
  std::size_t n = 0;
  std::size_t dim = 0;
};

struct Options {
  std::vector<DataSet> sets = {{100000, 128}, {60000, 784}};
  std::size_t queries = 10000;
  std::size_t clusters = 100;
  std::size_t single = 2000;  // queries timed on one thread
  std::uint64_t seed = 1;
  std::size_t threads = 0;       // 0: one per logical processor
  std::size_t repeat = 3;        // timed passes; the best counts
  std::size_t build_repeat = 0;  // 0: as repeat
  std::string lib = "both";
  std::string velkan_lib = VELKAN_BENCH_DEFAULT_LIB;
  // One-thread figures in the calling thread's CPU time instead of wall time: on a shared
  // machine, time spent waiting for a processor then does not count.
  bool cpu_clock = false;
};

[[noreturn]] void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--sets NxD,NxD...] [--n N] [--dim D] [--queries Q] [--clusters C]\n"
               "          [--single S] [--seed S] [--threads T] [--repeat R] [--build-repeat R]\n"
               "          [--lib both|velkan|hnswlib] [--velkan-lib PATH] [--clock wall|cpu]\n",
               prog);
  std::exit(2);
}

bool parse_count(std::string_view text, std::size_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = static_cast<std::size_t>(std::strtoull(std::string(text).c_str(), nullptr, 10));
  return true;
}

// "100000x128,60000x784"
bool parse_sets(std::string_view text, std::vector<DataSet>& sets) {
  sets.clear();
  while (!text.empty()) {
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view one = text.substr(0, comma);
    const std::size_t x = one.find('x');
    DataSet s;
    if (x == std::string_view::npos || !parse_count(one.substr(0, x), s.n) ||
        !parse_count(one.substr(x + 1), s.dim) || s.n == 0 || s.dim == 0) {
      return false;
    }
    sets.push_back(s);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return !sets.empty();
}

Options parse(int argc, char** argv) {
  Options o;
  std::size_t n = 0;
  std::size_t dim = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    const std::string_view v = argv[++i];
    bool good = true;
    if (a == "--sets")
      good = parse_sets(v, o.sets);
    else if (a == "--n")
      good = parse_count(v, n);
    else if (a == "--dim")
      good = parse_count(v, dim);
    else if (a == "--queries")
      good = parse_count(v, o.queries);
    else if (a == "--clusters")
      good = parse_count(v, o.clusters);
    else if (a == "--single")
      good = parse_count(v, o.single);
    else if (a == "--seed")
      good = parse_count(v, o.seed);
    else if (a == "--threads")
      good = parse_count(v, o.threads);
    else if (a == "--repeat")
      good = parse_count(v, o.repeat);
    else if (a == "--build-repeat")
      good = parse_count(v, o.build_repeat);
    else if (a == "--lib")
      o.lib = v;
    else if (a == "--velkan-lib")
      o.velkan_lib = v;
    else if (a == "--clock") {
      good = v == "cpu" || v == "wall";
      o.cpu_clock = v == "cpu";
    } else
      good = false;
    if (!good) usage(argv[0]);
  }
  // --n and --dim alone ask for one data set, the other figure at its first default.
  if (n != 0 || dim != 0) o.sets = {{n != 0 ? n : 100000, dim != 0 ? dim : 128}};
  if (o.build_repeat == 0) o.build_repeat = o.repeat;
  if (o.queries == 0 || o.clusters == 0 || o.repeat == 0) usage(argv[0]);
  if (o.lib != "both" && o.lib != "velkan" && o.lib != "hnswlib") usage(argv[0]);
  if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

// Data and queries from the same Gaussian clusters (unit spread around centres drawn
// uniformly in [-10, 10]^dim).
std::pair<Matrix, Matrix> clustered(const DataSet& set, const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> centres(o.clusters * set.dim);
  for (float& x : centres) x = centre(rng);
  auto draw = [&](std::size_t rows) {
    Matrix m{rows, set.dim, std::vector<float>(rows * set.dim)};
    for (std::size_t r = 0; r < rows; ++r) {
      const float* c = centres.data() + (rng() % o.clusters) * set.dim;
      float* v = m.values.data() + r * set.dim;
      for (std::size_t i = 0; i < set.dim; ++i) v[i] = c[i] + noise(rng);
    }
    return m;
  };
  Matrix data = draw(set.n);
  Matrix queries = draw(o.queries);
  return {std::move(data), std::move(queries)};
}

// Seconds on the wall clock, or of the calling thread's CPU time.
double now_s(bool cpu_clock) {
  if (!cpu_clock) return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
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

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct EfResult {
  double recall = kNone;
  double qps_single = kNone;
  double qps_batch = kNone;
};

// Plain data, sent from a child process through a pipe; NaN where nothing was measured.
struct Result {
  double build_all_s = kNone;
  double build_one_s = kNone;
  double rss_growth_mib = kNone;
  double rss_peak_growth_mib = kNone;
  double max_rss_mib = kNone;
  double teardown_s = kNone;
  double dump_bytes = kNone;
  double dump_s = kNone;
  double reload_s = kNone;
  std::array<EfResult, kEfs.size()> efs{};
};

void keep_min(double& best, double x) {
  if (!std::isnan(x) && !(best <= x)) best = x;
}
void keep_max(double& best, double x) {
  if (!std::isnan(x) && !(best >= x)) best = x;
}

// Folds the figures of one pass into the best so far.
void merge(Result& best, const Result& r) {
  keep_min(best.build_all_s, r.build_all_s);
  keep_min(best.build_one_s, r.build_one_s);
  keep_min(best.rss_growth_mib, r.rss_growth_mib);
  keep_min(best.rss_peak_growth_mib, r.rss_peak_growth_mib);
  keep_min(best.max_rss_mib, r.max_rss_mib);
  keep_min(best.teardown_s, r.teardown_s);
  keep_max(best.dump_bytes, r.dump_bytes);
  keep_min(best.dump_s, r.dump_s);
  keep_min(best.reload_s, r.reload_s);
  for (std::size_t e = 0; e < kEfs.size(); ++e) {
    keep_max(best.efs[e].recall, r.efs[e].recall);
    keep_max(best.efs[e].qps_single, r.efs[e].qps_single);
    keep_max(best.efs[e].qps_batch, r.efs[e].qps_batch);
  }
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// Hits of the k ids found among the k exact neighbours of query q.
std::size_t hits(const std::vector<std::uint32_t>& truth, std::size_t q,
                 const std::vector<std::uint64_t>& found) {
  const auto* t = truth.data() + q * kK;
  std::size_t n = 0;
  for (std::uint64_t id : found) {
    n += static_cast<std::size_t>(std::count(t, t + kK, static_cast<std::uint32_t>(id)));
  }
  return n;
}

struct Inputs {
  const Matrix& data;
  const Matrix& queries;
  const std::vector<std::uint32_t>& truth;
  const Options& options;
};

// Parallel build, watched for resident size.
void measure_parallel_build(Library& lib, const Matrix& data, Result& r) {
  const long before = rss_kb();
  long peak = 0;
  {
    RssSampler sampler;
    const auto t0 = Clock::now();
    lib.build_parallel(data);
    r.build_all_s = seconds_since(t0);
    peak = sampler.stop();
  }
  const long after = rss_kb();
  r.rss_growth_mib = mib(after - before);
  r.rss_peak_growth_mib = mib(std::max(peak, after) - before);
}

void measure_queries(Library& lib, const Inputs& in, Result& r) {
  const std::size_t nsingle = std::min(in.options.single, in.queries.rows);
  std::vector<std::uint64_t> ids;
  std::vector<std::vector<std::uint64_t>> answers;
  for (std::size_t e = 0; e < kEfs.size(); ++e) {
    const std::size_t ef = kEfs[e];
    EfResult& er = r.efs[e];
    for (std::size_t pass = 0; pass < in.options.repeat; ++pass) {
      if (nsingle > 0) {
        const double t0 = now_s(in.options.cpu_clock);
        for (std::size_t q = 0; q < nsingle; ++q) lib.search_one(in.queries.row(q), ef, ids);
        keep_max(er.qps_single, static_cast<double>(nsingle) / (now_s(in.options.cpu_clock) - t0));
      }
      const auto t0 = Clock::now();
      lib.search_batch(in.queries, ef, answers);
      keep_max(er.qps_batch, static_cast<double>(in.queries.rows) / seconds_since(t0));
    }
    std::size_t found = 0;
    for (std::size_t q = 0; q < answers.size(); ++q) found += hits(in.truth, q, answers[q]);
    er.recall = static_cast<double>(found) / static_cast<double>(in.queries.rows * kK);
  }
}

// A fresh directory under TMPDIR (or /tmp), removed with what it holds when this goes.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velkan-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the files once so that a reload after this comes from the page cache.
double read_through(const std::vector<std::string>& files) {
  double bytes = 0;
  std::vector<char> buffer(1 << 20);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      bytes += static_cast<double>(in.gcount());
    }
  }
  return bytes;
}

// Dumps and reloads, best of the passes; the built index is released in between (timed, as
// teardown), so that the reloaded copy never shares the process with it.
void measure_dump_reload(Library& lib, const Options& o, Result& r) {
  TempDir dir;
  const std::string base = dir.path() + "/index";
  std::vector<std::string> files;
  for (std::size_t pass = 0; pass < o.repeat; ++pass) {
    const auto t0 = Clock::now();
    files = lib.dump(base);
    keep_min(r.dump_s, seconds_since(t0));
  }
  r.dump_bytes = read_through(files);
  auto t0 = Clock::now();
  lib.drop();
  r.teardown_s = seconds_since(t0);
  for (std::size_t pass = 0; pass < o.repeat; ++pass) {
    t0 = Clock::now();
    lib.reload(base);
    keep_min(r.reload_s, seconds_since(t0));
    lib.drop_reloaded();
  }
}

enum class Task { kFull, kBuild, kBuildOneThread };
enum class Which { kVelkan, kHnswlib };

const char* name_of(Which w) { return w == Which::kVelkan ? "velkan" : "hnswlib"; }

Result run_task(Task task, Which which, const Inputs& in) {
  const Options& o = in.options;
  Result r;
  const std::size_t threads = task == Task::kBuildOneThread ? 1 : o.threads;
  // velkan's worker pool reads this when it is made, after the fork.
  setenv("VELKAN_NUM_THREADS", std::to_string(threads).c_str(), 1);
  auto lib = which == Which::kVelkan ? make_velkan(o.velkan_lib, in.data.dim)
                                     : make_hnswlib(in.data.dim, threads, o.seed);
  switch (task) {
    case Task::kBuildOneThread: {
      const double t0 = now_s(o.cpu_clock);
      lib->build_one_thread(in.data);
      r.build_one_s = now_s(o.cpu_clock) - t0;
      break;
    }
    case Task::kBuild:
      measure_parallel_build(*lib, in.data, r);
      break;
    case Task::kFull:
      measure_parallel_build(*lib, in.data, r);
      measure_queries(*lib, in, r);
      r.max_rss_mib = mib(max_rss_kb());
      measure_dump_reload(*lib, o, r);
      break;
  }
  return r;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = write(fd, p, size);
    if (w <= 0) return false;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// Runs the task in a child process and returns what it reported; a failed child reports
// nothing (every figure NaN) and clears ok.
Result in_child(Task task, Which which, const Inputs& in, bool& ok) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    // The tables alone go to standard output; what a library prints joins the progress notes.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    int status = 0;
    try {
      const Result r = run_task(task, which, in);
      if (!write_all(fds[1], &r, sizeof r)) status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", name_of(which), e.what());
      status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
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
  if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: measurement failed\n", name_of(which));
    r = Result{};
    ok = false;
  }
  return r;
}

// Every pass of every task for one library: one full pass (build, queries, dump, reload),
// further parallel builds, and one-thread builds.
Result measure(Which which, const Inputs& in, bool& ok) {
  const Options& o = in.options;
  const std::string tag = std::to_string(in.data.rows) + "x" + std::to_string(in.data.dim);
  auto note = [&](const char* what, std::size_t pass, std::size_t passes) {
    std::fprintf(stderr, "[%s] %s: %s %zu/%zu\n", tag.c_str(), name_of(which), what, pass + 1,
                 passes);
  };
  Result best;
  note("build, queries, dump and reload", 0, 1);
  merge(best, in_child(Task::kFull, which, in, ok));
  for (std::size_t pass = 1; pass < o.build_repeat; ++pass) {
    note("parallel build", pass, o.build_repeat);
    merge(best, in_child(Task::kBuild, which, in, ok));
  }
  for (std::size_t pass = 0; pass < o.build_repeat; ++pass) {
    note("one-thread build", pass, o.build_repeat);
    merge(best, in_child(Task::kBuildOneThread, which, in, ok));
  }
  return best;
}

// One row of the table: both figures, their ratio, and the goal the ratio (or velkan's own
// figure) is held to.
class Table {
 public:
  enum class Goal { kNone, kRatioAtMost, kRatioAtLeast, kVelkanAtLeast };

  Table() {
    std::printf("%-30s %11s %11s %15s  %s\n", "", "velkan", "hnswlib", "velkan/hnswlib", "goal");
  }

  void row(const std::string& name, double v, double h, const char* fmt, bool ratio = true,
           Goal goal = Goal::kNone, double bound = 0) {
    const double q = ratio ? v / h : kNone;
    std::string target;
    bool met = false;
    switch (goal) {
      case Goal::kNone:
        break;
      case Goal::kRatioAtMost:
        target = "ratio <= " + text(bound, "%.1f");
        met = q <= bound;
        break;
      case Goal::kRatioAtLeast:
        target = "ratio >= " + text(bound, "%.1f");
        met = q >= bound;
        break;
      case Goal::kVelkanAtLeast:
        target = "velkan >= " + text(bound, "%.1f");
        met = v >= bound;
        break;
    }
    const bool judged = goal != Goal::kNone && !std::isnan(goal == Goal::kVelkanAtLeast ? v : q);
    std::printf("%-30s %11s %11s %15s  %s%s\n", name.c_str(), text(v, fmt).c_str(),
                text(h, fmt).c_str(), text(q, "%.2f").c_str(), target.c_str(),
                judged ? (met ? "  met" : "  MISSED") : "");
  }

 private:
  static std::string text(double x, const char* fmt) {
    if (std::isnan(x)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, x);
    return buf;
  }
};

double gb_per_s(double bytes, double seconds) { return bytes / seconds / 1e9; }

void print(const DataSet& set, const Options& o, const Result& v, const Result& h) {
  std::printf(
      "\n== %zu x %zu: %zu clusters, %zu queries (1-thread QPS over the first %zu), %zu threads, "
      "best of %zu (builds: %zu)%s ==\n",
      set.n, set.dim, o.clusters, o.queries, std::min(o.single, o.queries), o.threads, o.repeat,
      o.build_repeat, o.cpu_clock ? ", 1-thread figures in thread CPU time" : "");
  using Goal = Table::Goal;
  Table t;
  t.row("build, all cores (s)", v.build_all_s, h.build_all_s, "%.2f", true, Goal::kRatioAtMost,
        1.0);
  t.row("build, 1 thread (s)", v.build_one_s, h.build_one_s, "%.2f", true, Goal::kRatioAtMost, 1.0);
  t.row("RSS growth, build (MiB)", v.rss_growth_mib, h.rss_growth_mib, "%.1f", true,
        Goal::kRatioAtMost, 1.2);
  t.row("RSS peak growth, build (MiB)", v.rss_peak_growth_mib, h.rss_peak_growth_mib, "%.1f");
  t.row("ru_maxrss, after queries (MiB)", v.max_rss_mib, h.max_rss_mib, "%.1f");
  t.row("teardown (s)", v.teardown_s, h.teardown_s, "%.3f");
  t.row("dump files (MB)", v.dump_bytes / 1e6, h.dump_bytes / 1e6, "%.1f");
  t.row("dump (GB/s)", gb_per_s(v.dump_bytes, v.dump_s), gb_per_s(h.dump_bytes, h.dump_s), "%.3f",
        true, Goal::kVelkanAtLeast, 1.0);
  t.row("reload (GB/s)", gb_per_s(v.dump_bytes, v.reload_s), gb_per_s(h.dump_bytes, h.reload_s),
        "%.3f", true, Goal::kVelkanAtLeast, 1.0);
  for (std::size_t e = 0; e < kEfs.size(); ++e) {
    const std::string ef = ", ef " + std::to_string(kEfs[e]);
    const EfResult& a = v.efs[e];
    const EfResult& b = h.efs[e];
    t.row("recall@10" + ef, a.recall, b.recall, "%.4f", false);
    t.row("QPS 1 thread" + ef, a.qps_single, b.qps_single, "%.0f", true, Goal::kRatioAtLeast, 1.0);
    t.row("QPS batch" + ef, a.qps_batch, b.qps_batch, "%.0f", true, Goal::kRatioAtLeast, 1.0);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const Options o = parse(argc, argv);
  std::printf("velkan: %s (through its C functions)\n", o.velkan_lib.c_str());
  std::printf("hnswlib: headers compiled -O3 -march=native\n");
  std::printf("index: max_nb_connection=%zu ef_construction=%zu nb_layer=%zu k=%zu seed=%llu\n",
              kMaxNbConnection, kEfConstruction, kNbLayer, kK,
              static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);
  bool ok = true;
  for (const DataSet& set : o.sets) {
    auto t0 = Clock::now();
    const auto [data, queries] = clustered(set, o);
    std::fprintf(stderr, "[%zux%zu] data generated in %.2f s\n", set.n, set.dim, seconds_since(t0));
    t0 = Clock::now();
    const auto truth = ground_truth(data, queries, o.threads);
    std::fprintf(stderr, "[%zux%zu] exact neighbours in %.2f s\n", set.n, set.dim,
                 seconds_since(t0));
    const Inputs in{data, queries, truth, o};
    Result v;
    Result h;
    if (o.lib != "hnswlib") v = measure(Which::kVelkan, in, ok);
    if (o.lib != "velkan") h = measure(Which::kHnswlib, in, ok);
    print(set, o, v, h);
  }
  return ok ? 0 : 1;
}
