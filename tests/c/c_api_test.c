/* A C11 client of the library: creates indexes of several element types, inserts one vector
 * and batches, searches one query and batches, reads the records, dumps and reloads an
 * index and reads its header, releases everything. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkan/velkan.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Stands for the address that an empty result array carries instead of a real allocation; the free
   helpers skip it because it was never allocated and must not be passed to free(). */
#define EMPTY ((uintptr_t)8)

/* Frees the neighbour array and then the record that points to it, in that order, because the
   record must still be readable when its array is released. */
static void free_answer(NeighbourhoodApi* a) {
  if ((uintptr_t)a->neighbours != EMPTY) free(a->neighbours);
  free(a);
}

/* Releases each neighbourhood's hits, then the neighbourhood array, then the batch. Every pointer
   is read before the block holding it is freed, and any empty array is left alone. */
static void free_batch(NeighbourhoodBatchApi* b) {
  for (uint64_t i = 0; i < b->nb_request; ++i) {
    if ((uintptr_t)b->neighbourhoods[i].neighbours != EMPTY) free(b->neighbourhoods[i].neighbours);
  }
  if ((uintptr_t)b->neighbourhoods != EMPTY) free(b->neighbourhoods);
  free(b);
}

/* Hits are ascending by distance, at most k. */
static void check_answer(const NeighbourhoodApi* a, int64_t k) {
  /* Also checks that a count of zero still comes with a non-null pointer, which for an empty
     answer is the EMPTY marker. */
  CHECK(a->nb_neighbours >= 0 && a->nb_neighbours <= k);
  CHECK(a->neighbours != NULL);
  for (int64_t i = 1; i < a->nb_neighbours; ++i) {
    CHECK(a->neighbours[i - 1].distance <= a->neighbours[i].distance);
  }
}

enum { N = 500, DIM = 8 };

static void f32_index(void) {
  static float data[N][DIM];
  const float* ptrs[N];
  uint64_t ids[N];
  for (int i = 0; i < N; ++i) {
    /* Column 0 holds the row number, so each row is distinct. Only the query's own row is at
       distance 0, e.g. row 42 gives id 1042. The other columns are a scramble: for i=42, j=1 it is
       (1302+17)%97 = 58. */
    for (int j = 0; j < DIM; ++j) data[i][j] = (float)(j == 0 ? i : (i * 31 + j * 17) % 97);
    ptrs[i] = data[i];
    ids[i] = 1000u + (uint64_t)i;
  }
  HnswApif32* h = init_hnsw_f32(16, 100, 6, "DistL2");
  CHECK(h != NULL);
  /* A search of an index with no points is expected to give zero hits and the EMPTY marker rather
     than null. */
  NeighbourhoodApi* empty = search_neighbours_f32(h, DIM, data[0], 10, 32);
  CHECK(empty->nb_neighbours == 0 && (uintptr_t)empty->neighbours == EMPTY);
  free_answer(empty);

  insert_f32(h, DIM, data[0], ids[0]);
  /* Inserts the other N-1 rows as one batch by offsetting both the pointer list and the id list by
     one, so row i keeps id 1000+i. */
  parallel_insert_f32(h, N - 1, DIM, ptrs + 1, ids + 1);

  NeighbourhoodApi* a = search_neighbours_f32(h, DIM, data[42], 5, 64);
  check_answer(a, 5);
  CHECK(a->nb_neighbours == 5);
  CHECK(a->neighbours[0].data_id == 1042u && a->neighbours[0].distance == 0.0f);

  /* Queries rows 40, 41 and 42. The third is the same query as the single search above, which lets
     the lines below require identical ids and distances for it. */
  NeighbourhoodBatchApi* b = parallel_search_neighbours_f32(h, 3, DIM, ptrs + 40, 5, 64);
  CHECK(b->nb_request == 3);
  for (int i = 0; i < 3; ++i) {
    check_answer(&b->neighbourhoods[i], 5);
    CHECK(b->neighbourhoods[i].neighbours[0].data_id == 1040u + (uint64_t)i);
  }
  CHECK(b->neighbourhoods[2].nb_neighbours == a->nb_neighbours);
  for (int64_t j = 0; j < a->nb_neighbours; ++j) {
    CHECK(b->neighbourhoods[2].neighbours[j].data_id == a->neighbours[j].data_id);
    CHECK(b->neighbourhoods[2].neighbours[j].distance == a->neighbours[j].distance);
  }
  drop_hnsw_f32(h);
  /* The records are copies: still readable after the release. */
  CHECK(a->neighbours[0].data_id == 1042u);
  free_answer(a);
  free_batch(b);

  CHECK(init_hnsw_f32(16, 100, 10, "DistCosine") == NULL);
  CHECK(new_hnsw_f32(16, 100, 6, "DistL2", 100, 0) == NULL);
}

static void u8_index(void) {
  static uint8_t data[N][DIM];
  const uint8_t* ptrs[N];
  uint64_t ids[N];
  for (int i = 0; i < N; ++i) {
    /* Column j is j+1 when bit j of i is set, else 0. Row 7 is {1,2,3,0,0,0,0,0}. Only 8 bits are
       used, so rows 256 to 499 repeat rows 0 to 243, and the index holds duplicate vectors. */
    for (int j = 0; j < DIM; ++j) data[i][j] = (uint8_t)((i >> j) & 1u ? j + 1 : 0);
    ptrs[i] = data[i];
    ids[i] = (uint64_t)i;
  }
  HnswApiu8* h = init_hnsw_u8(12, 64, 6, "DistL1");
  CHECK(h != NULL);
  parallel_insert_u8(h, N, DIM, ptrs, ids);
  insert_u8(h, DIM, data[7], 7);
  NeighbourhoodApi* a = search_neighbours_u8(h, DIM, data[7], 3, 32);
  check_answer(a, 3);
  CHECK(a->nb_neighbours == 3 && a->neighbours[0].distance == 0.0f);
  free_answer(a);
  /* A batch of zero requests with a null pointer list is expected to give nb_request 0 and the
     EMPTY marker for its array. */
  NeighbourhoodBatchApi* none = parallel_search_neighbours_u8(h, 0, DIM, NULL, 3, 32);
  CHECK(none->nb_request == 0 && (uintptr_t)none->neighbourhoods == EMPTY);
  free_batch(none);
  drop_hnsw_u16(h);
}

static void u16_index(void) {
  const uint16_t words[4][5] = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, {9, 9, 9, 9, 9}, {1, 2, 0, 4, 5}};
  const uint16_t* ptrs[4] = {words[0], words[1], words[2], words[3]};
  const uint64_t ids[4] = {10, 11, 12, 13};
  /* The four words differ from one another by at most five edits. Each query is one of the
     inserted words, so its nearest hit must be itself at distance 0. */
  HnswApiu16* h = new_hnsw_u16(8, 32, 15, "DistLevenshtein", 100, 16);
  CHECK(h != NULL);
  parallel_insert_u16(h, 4, 5, ptrs, ids);
  NeighbourhoodBatchApi* b = parallel_search_neighbours_u16(h, 4, 5, ptrs, 2, 16);
  CHECK(b->nb_request == 4);
  for (int i = 0; i < 4; ++i) {
    check_answer(&b->neighbourhoods[i], 2);
    CHECK(b->neighbourhoods[i].neighbours[0].data_id == ids[i]);
  }
  free_batch(b);
  drop_hnsw_f32(h);
}

/* A caller's distance over i32 vectors: L1 as a float. */
static float l1_i32(const int32_t* a, const int32_t* b, uint64_t len) {
  float sum = 0.0f;
  /* Sums absolute differences in float. The inputs stay below 400, so every value is exact. */
  for (uint64_t i = 0; i < len; ++i) sum += fabsf((float)a[i] - (float)b[i]);
  return sum;
}

static void i32_caller_distance(void) {
  HnswApii32* h = init_hnsw_ptrdist_i32(16, 64, l1_i32);
  CHECK(h != NULL);
  for (int32_t i = 0; i < 200; ++i) {
    const int32_t v[3] = {i, -i, 2 * i};
    insert_i32(h, 3, v, (uint64_t)i);
  }
  /* Point 50 is {50,-50,100}, one step from the query, so its distance is 1. Point 51 is
     {51,-51,102}, which gives 1+1+1 = 3. */
  const int32_t q[3] = {50, -50, 101};
  NeighbourhoodApi* a = search_neighbours_i32(h, 3, q, 4, 32);
  check_answer(a, 4);
  CHECK(a->nb_neighbours == 4);
  CHECK(a->neighbours[0].data_id == 50u && a->neighbours[0].distance == 1.0f);
  free_answer(a);
  drop_hnsw_f32(h);
}

static void u32_index(void) {
  HnswApiu32* h = init_hnsw_u32(16, 64, 11, "DistHamming");
  CHECK(h != NULL);
  uint32_t v[4] = {0, 2, 3, 4};
  for (uint32_t i = 0; i < 40; ++i) {
    v[0] = i;
    insert_u32(h, 4, v, i);
  }
  /* With v[0] = 17 the query equals point 17 exactly. Every other point differs only in v[0], one
     position of four, so the check expects the second hit at 0.25. */
  v[0] = 17;
  NeighbourhoodApi* a = search_neighbours_u32(h, 4, v, 2, 8);
  CHECK(a->nb_neighbours == 2 && a->neighbours[0].data_id == 17u);
  CHECK(a->neighbours[0].distance == 0.0f && a->neighbours[1].distance == 0.25f);
  free_answer(a);
  drop_hnsw_f32(h);
}

/* The file of a dump: the base name and its suffix. */
static void dump_file(char* out, size_t size, const char* base, const char* suffix) {
  snprintf(out, size, "%s%s", base, suffix);
}

/* An empty name has the address 8, which is never released. */
static void free_description(DescriptionApi* d) {
  if (d->dist_name_len > 0) free(d->dist_name);
  if (d->t_name_len > 0) free(d->t_name);
  free(d);
}

/* The names come as bytes with a length and no terminator. The length is compared first, so memcmp
   never reads beyond either text. */
static int same_text(const uint8_t* bytes, uint64_t len, const char* text) {
  return len == strlen(text) && memcmp(bytes, text, len) == 0;
}

static void dump_and_reload(void) {
  enum { POINTS = 200 };
  static float data[POINTS][DIM];
  HnswApif32* h = init_hnsw_f32(16, 100, 6, "DistL2");
  CHECK(h != NULL);
  for (int i = 0; i < POINTS; ++i) {
    for (int j = 0; j < DIM; ++j) data[i][j] = (float)((i * 7 + j * 13) % 31);
    insert_f32(h, DIM, data[i], 500u + (uint64_t)i);
  }
  NeighbourhoodApi* before = search_neighbours_f32(h, DIM, data[9], 5, 64);
  check_answer(before, 5);

  /* mkdtemp rewrites the XXXXXX in place, so folder must be a writable array and not a string
     literal. The resulting paths stay under 40 bytes, well inside the buffers. */
  char folder[] = "/tmp/velkan-c-XXXXXX";
  CHECK(mkdtemp(folder) != NULL);
  char base[64], graph[80], data_file[80];
  snprintf(base, sizeof base, "%s/idx", folder);
  dump_file(graph, sizeof graph, base, ".hnsw.graph");
  dump_file(data_file, sizeof data_file, base, ".hnsw.data");
  /* The dump is named by its base. The test later expects the two files base.hnsw.graph and
     base.hnsw.data, and it removes them at the end. */
  CHECK(file_dump_f32(h, strlen(base), base) == 1);
  drop_hnsw_f32(h);

  DescriptionApi* d = load_hnsw_description(strlen(graph), graph);
  CHECK(d != NULL);
  if (d != NULL) {
    CHECK(d->dumpmode == 1 && d->max_nb_connection == 16 && d->nb_layer == 16);
    CHECK(d->ef == 100 && d->nb_point == POINTS && d->dimension == DIM);
    CHECK(same_text(d->dist_name, d->dist_name_len, "velkan::core::index::navgraph::dist::DistL2"));
    CHECK(same_text(d->t_name, d->t_name_len, "f32"));
    free_description(d);
  }
  /* The base name alone names no graph file. */
  printf("expected below: the header export's line for a missing file\n");
  /* This call is expected to print a line, which is why the announcement above precedes it. */
  CHECK(load_hnsw_description(strlen(base), base) == NULL);

  /* Loading with a distance other than the one dumped is expected to fail, while loading with the
     dumped distance must succeed. */
  CHECK(load_hnswdump_f32_DistL1(strlen(base), base) == NULL);
  HnswApif32* again = load_hnswdump_f32_DistL2(strlen(base), base);
  CHECK(again != NULL);
  if (again != NULL) {
    NeighbourhoodApi* after = search_neighbours_f32(again, DIM, data[9], 5, 64);
    CHECK(after->nb_neighbours == before->nb_neighbours);
    for (int64_t i = 0; i < after->nb_neighbours && i < before->nb_neighbours; ++i) {
      CHECK(after->neighbours[i].data_id == before->neighbours[i].data_id);
      CHECK(after->neighbours[i].distance == before->neighbours[i].distance);
    }
    free_answer(after);
    const float extra[DIM] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    /* Inserting after reload checks that the reloaded index still takes new points and finds them
       as the exact nearest match. */
    insert_f32(again, DIM, extra, 9999);
    NeighbourhoodApi* found = search_neighbours_f32(again, DIM, extra, 1, 32);
    CHECK(found->nb_neighbours == 1 && found->neighbours[0].data_id == 9999u);
    free_answer(found);
    drop_hnsw_f32(again);
  }

  /* The graph alone, dumped again under the same name: it replaces the pair. */
  HnswApiNodata* bare = load_hnswdump_NoData_DistNoDist(strlen(base), base);
  CHECK(bare != NULL);
  if (bare != NULL) {
    CHECK(file_dump_u8(bare, strlen(base), base) == 1);
    drop_hnsw_u16(bare);
  }
  /* Once the pair is replaced by a graph without data, a full f32 load is expected to fail, and
     the header is expected to report dimension 0. */
  CHECK(load_hnswdump_f32_DistL2(strlen(base), base) == NULL);
  d = load_hnsw_description(strlen(graph), graph);
  CHECK(d != NULL && d->dimension == 0);
  if (d != NULL) free_description(d);
  free_answer(before);
  /* The cleanup succeeds only if both dump files exist at the end, so it also confirms that the
     second dump wrote both names. */
  CHECK(remove(graph) == 0 && remove(data_file) == 0 && rmdir(folder) == 0);
}

int main(void) {
  f32_index();
  u8_index();
  u16_index();
  i32_caller_distance();
  u32_index();
  dump_and_reload();
  if (failures == 0) printf("C client: all checks passed\n");
  /* A nonzero exit status reports that at least one check failed. Each failure was already printed
     with its file, line and condition. */
  return failures == 0 ? 0 : 1;
}
