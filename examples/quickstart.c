/* velkan quickstart: index 50,000 clustered vectors, answer 1,000 queries, measure recall.
 *
 * Build and run: scripts/demo (or cmake --build build --target quickstart && build/quickstart).
 */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "velkan/velkan.h"

/* The data is 50,000 × 64 floats, 12.8 MB; recall divides by NB_QUERIES × K, 10,000 expected ids. */
enum { NB_POINTS = 50000, DIM = 64, NB_CLUSTERS = 100, NB_QUERIES = 1000, K = 10 };
#define EF_SEARCH 64
/* CLUSTER_SPREAD is each coordinate's standard deviation around its centre; centres are uniform in
   roughly [-10, 10]. */
#define CLUSTER_SPREAD 1.0
#define CENTER_RANGE 10.0

/* ---- A small deterministic generator: splitmix64 and Box-Muller ---- */

static uint64_t rng_state = 0x5eed2024u;

/* A fixed starting state gives the same data, queries and recall on every run, so timings compare
   across runs. */
static uint64_t next_u64(void) {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

/* Uniform in (0, 1]. */
static double next_unit(void) { return ((double)(next_u64() >> 11) + 1.0) / 9007199254740992.0; }

static double next_gaussian(void) {
  /* next_unit never returns 0, so the log stays finite; each draw consumes two uniforms and keeps
     only the cosine branch. */
  return sqrt(-2.0 * log(next_unit())) * cos(6.283185307179586 * next_unit());
}

static void fill_from_clusters(float* out, int count, const float* centers) {
  for (int i = 0; i < count; ++i) {
    /* Queries use the same centres as the data, so each query lands inside a populated cluster. */
    const float* c = centers + (size_t)(next_u64() % NB_CLUSTERS) * DIM;
    for (int j = 0; j < DIM; ++j)
      out[(size_t)i * DIM + j] = (float)(c[j] + CLUSTER_SPREAD * next_gaussian());
  }
}

static double seconds_now(void) {
  struct timespec ts;
  /* The monotonic clock is unaffected by changes to the wall clock during a run. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* ---- Exact answers for the recall ---- */

static float squared_l2(const float* a, const float* b) {
  /* No square root: the ordering matches the Euclidean distance, which is all brute_force needs. */
  float sum = 0.0f;
  for (int j = 0; j < DIM; ++j) {
    const float d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

/* The K nearest ids of one query, by scanning every point. */
static void brute_force(const float* data, const float* query, uint64_t* ids) {
  float best[K];
  for (int k = 0; k < K; ++k) best[k] = INFINITY;
  for (int i = 0; i < NB_POINTS; ++i) {
    const float d = squared_l2(data + (size_t)i * DIM, query);
    /* Ties with the current K-th distance are skipped, so of equal distances the lower index wins;
       a closer point shifts larger entries down one place, e.g. with best {1, 3, 5, …} a distance
       2 lands at position 1. */
    if (d >= best[K - 1]) continue;
    int at = K - 1;
    while (at > 0 && best[at - 1] > d) {
      best[at] = best[at - 1];
      ids[at] = ids[at - 1];
      --at;
    }
    best[at] = d;
    ids[at] = (uint64_t)i;
  }
}

static int contains(const uint64_t* ids, uint64_t id) {
  for (int k = 0; k < K; ++k) {
    if (ids[k] == id) return 1;
  }
  return 0;
}

/* Size of base + suffix in megabytes. */
static double file_megabytes(const char* base, const char* suffix) {
  /* Holds a 256-byte base plus either suffix; a failed stat reports 0.0 MB instead of stopping. */
  char name[300];
  snprintf(name, sizeof name, "%s%s", base, suffix);
  struct stat st;
  return stat(name, &st) == 0 ? (double)st.st_size / 1e6 : 0.0;
}

static void remove_dump(const char* base) {
  char name[300];
  snprintf(name, sizeof name, "%s.hnsw.graph", base);
  remove(name);
  snprintf(name, sizeof name, "%s.hnsw.data", base);
  remove(name);
}

/* Two answers with the same ids and the same distances, in the same order. */
static int same_answer(const NeighbourhoodApi* a, const NeighbourhoodApi* b) {
  /* Distances are compared exactly: a reloaded index is expected to reproduce the same floats. */
  if (a->nb_neighbours != b->nb_neighbours) return 0;
  for (int64_t k = 0; k < a->nb_neighbours; ++k) {
    if (a->neighbours[k].data_id != b->neighbours[k].data_id ||
        a->neighbours[k].distance != b->neighbours[k].distance)
      return 0;
  }
  return 1;
}

/* The answers are the caller's: free every non-empty array (an empty one is the address 8). */
static void free_batch(NeighbourhoodBatchApi* answers) {
  for (uint64_t q = 0; q < answers->nb_request; ++q) {
    if ((uintptr_t)answers->neighbourhoods[q].neighbours != 8)
      free(answers->neighbourhoods[q].neighbours);
  }
  /* A batch of zero requests has the placeholder array too, so it is checked the same way. */
  if ((uintptr_t)answers->neighbourhoods != 8) free(answers->neighbourhoods);
  free(answers);
}

int main(void) {
  float* centers = malloc(sizeof(float) * NB_CLUSTERS * DIM);
  float* data = malloc(sizeof(float) * NB_POINTS * DIM);
  float* queries = malloc(sizeof(float) * NB_QUERIES * DIM);
  const float** data_ptrs = malloc(sizeof(float*) * NB_POINTS);
  const float** query_ptrs = malloc(sizeof(float*) * NB_QUERIES);
  uint64_t* ids = malloc(sizeof(uint64_t) * NB_POINTS);
  if (!centers || !data || !queries || !data_ptrs || !query_ptrs || !ids) return 1;

  for (int i = 0; i < NB_CLUSTERS * DIM; ++i) {
    centers[i] = (float)(CENTER_RANGE * (2.0 * next_unit() - 1.0));
  }
  fill_from_clusters(data, NB_POINTS, centers);
  fill_from_clusters(queries, NB_QUERIES, centers);
  for (int i = 0; i < NB_POINTS; ++i) {
    data_ptrs[i] = data + (size_t)i * DIM;
    ids[i] = (uint64_t)i;
  }
  for (int i = 0; i < NB_QUERIES; ++i) query_ptrs[i] = queries + (size_t)i * DIM;
  printf("data: %d vectors of dimension %d from %d Gaussian clusters\n", NB_POINTS, DIM,
         NB_CLUSTERS);

  /* An index of f32 vectors under the Euclidean distance. */
  const char* dist = "DistL2";
  /* 16 and 200 are the max_nb_connection and ef_construction printed after the build. */
  HnswApif32* index = init_hnsw_f32(16, 200, strlen(dist), dist);
  if (index == NULL) return 1;

  double t0 = seconds_now();
  /* Ids equal row indices, so data_id compares directly with brute_force's indices. */
  parallel_insert_f32(index, NB_POINTS, DIM, data_ptrs, ids);
  const double build = seconds_now() - t0;
  printf("build: %.2f s (max_nb_connection 16, ef_construction 200, parallel insert)\n", build);

  t0 = seconds_now();
  NeighbourhoodBatchApi* answers =
      parallel_search_neighbours_f32(index, NB_QUERIES, DIM, query_ptrs, K, EF_SEARCH);
  const double search = seconds_now() - t0;
  printf("search: %d queries in %.3f s, %.0f queries/s (k %d, ef_search %d)\n", NB_QUERIES, search,
         NB_QUERIES / search, K, EF_SEARCH);

  long hits = 0;
  uint64_t truth[K];
  for (int q = 0; q < NB_QUERIES; ++q) {
    brute_force(data, query_ptrs[q], truth);
    const NeighbourhoodApi* a = &answers->neighbourhoods[q];
    /* An answer shorter than K lowers recall; e.g. 9,870 hits gives 0.9870. */
    for (int64_t k = 0; k < a->nb_neighbours; ++k)
      hits += contains(truth, a->neighbours[k].data_id);
  }
  printf("recall@%d: %.4f (against brute force)\n", K, (double)hits / (NB_QUERIES * K));

  /* Dump the index to its two files, reload it, and check that it answers the same. */
  char base[256];
  const char* tmp = getenv("TMPDIR");
  /* Falls back to /tmp when TMPDIR is unset or empty; the process id keeps concurrent runs from
     sharing files. */
  snprintf(base, sizeof base, "%s/velkan-quickstart-%ld", tmp && *tmp ? tmp : "/tmp",
           (long)getpid());
  t0 = seconds_now();
  if (file_dump_f32(index, strlen(base), base) != 1) return 1;
  const double dump = seconds_now() - t0;
  printf("dump: %.2f s, graph file %.1f MB, data file %.1f MB\n", dump,
         file_megabytes(base, ".hnsw.graph"), file_megabytes(base, ".hnsw.data"));

  t0 = seconds_now();
  HnswApif32* reloaded = load_hnswdump_f32_DistL2(strlen(base), base);
  const double reload = seconds_now() - t0;
  if (reloaded == NULL) return 1;
  printf("reload: %.2f s\n", reload);

  NeighbourhoodBatchApi* again =
      parallel_search_neighbours_f32(reloaded, NB_QUERIES, DIM, query_ptrs, K, EF_SEARCH);
  long same = 0;
  for (int q = 0; q < NB_QUERIES; ++q) {
    same += same_answer(&answers->neighbourhoods[q], &again->neighbourhoods[q]);
  }
  printf("reloaded index: %ld of %d answers identical\n", same, NB_QUERIES);
  /* The files are removed before the batches are freed; nothing reads them after the reload. */
  remove_dump(base);

  free_batch(answers);
  free_batch(again);
  drop_hnsw_f32(reloaded);
  drop_hnsw_f32(index);
  free(centers);
  free(data);
  free(queries);
  free(data_ptrs);
  free(query_ptrs);
  free(ids);
  /* The exit status reflects only whether the reload reproduced every answer, not the recall. */
  return same == NB_QUERIES ? 0 : 1;
}
