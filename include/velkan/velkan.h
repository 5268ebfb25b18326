/*
 * velkan: approximate nearest-neighbour indexes (hierarchical navigable small-world graphs)
 * behind a plain C interface.
 *
 * Conventions
 * - Handles. Every creator and reloader returns a new handle (an opaque pointer) or null when
 *   no index was made. One handle type per element type: HnswApif32, HnswApii32, HnswApiu16,
 *   HnswApiu32, HnswApiu8, and HnswApiNodata for an index reloaded without its vectors. A
 *   handle is released once, with drop_hnsw_f32 or drop_hnsw_u16 (either takes any kind).
 * - The library checks nothing. The caller guarantees that handles are live and of the type
 *   that the function names, that every pointer can be read for the length or count passed
 *   with it, and that vectors of one index have one length. A pointer is not read when its
 *   length is 0.
 * - Text arguments (distance names, file names) are a byte length and a pointer, not
 *   NUL-terminated. Bytes that are not valid UTF-8 are replaced before use.
 * - Vectors and texts passed in are copied; the caller may reuse its buffers on return.
 * - Records returned by the library (search answers, dump descriptions) are allocated with
 *   malloc and belong to the caller for good: the library never reads, changes or releases
 *   them, and they outlive the handle. Release each record and each non-empty array with
 *   free. An empty array is never allocated: its pointer is the address 8, not null, and
 *   must never be passed to free.
 * - Threads. Inserts, searches and dumps on one handle may overlap one another, from any
 *   number of threads. The release of a handle must not overlap any other call on it.
 *   Batch calls run on a process-wide worker pool (VELKAN_NUM_THREADS), so a caller's
 *   distance function is called from several threads at once.
 * - Fork. A process may fork only while no other thread is inside a call on an index: a
 *   child forked while another thread is inside one can inherit a point's lock held by a
 *   thread it does not have, and wait for it forever. Python's multiprocessing forks in this
 *   way with its fork start method. The child's first batch or release starts a worker pool
 *   of its own.
 * - Logging is off until init_ostra_log() is called; it is configured from OSTRA_LOG and
 *   OSTRA_LOG_STYLE and writes to standard error.
 * - Standard output. Whatever the log settings, the library writes these lines (each ended
 *   by a line break) to standard output:
 *   - " setting number of points N " after every 50,000th point inserted into an index;
 *   - "error max_nb_connection must be less equal than 256", before exit(1) (see below);
 *   - when a dump fails: "dump of Description, max_nb_connection > 255",
 *     "api::file_dump: could not open file NAME", "api::file_dumpcould not open file NAME",
 *     "dump of Description, nb_layer != NB_MAX_LAYER";
 *   - when a reload fails: "make_readers : could not open file NAME",
 *     "make_readers: could not open file NAME", "old version of dump",
 *     " length of distance name should not exceed 256",
 *     " length of T name should not exceed 256";
 *   - when load_hnsw_description fails: "no such file, load_hnsw_description: could not open
 *     file NAME", "could not get descrption of hnsw from file NAME " (spelling as written);
 *   - "   neighbours PointId(L, R) ", one per neighbour an insertion selects, only while trace
 *     records of the target velkan::core::index::navgraph::hnsw are enabled.
 *   NAME is the file name in double quotes.
 * - Inputs that end the process. Errors a caller can act on are returned (null, -1), but a
 *   few inputs break what an index relies on and end the process instead, in one of two ways:
 *   - max_nb_connection above 256, at any creator: the creator writes "error max_nb_connection
 *     must be less equal than 256" and a line break on standard output and calls exit(1), so
 *     the process ends with status 1 (atexit handlers run);
 *   - at an insert or a search, vectors a distance cannot measure (see Insertion): an internal
 *     check writes its text and a line break on standard error and calls abort().
 */
#ifndef VELKAN_VELKAN_H
#define VELKAN_VELKAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VELKAN_EXPORT
#else
#define VELKAN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VELKAN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define VELKAN_ALIGNOF(type) alignof(type)
#else
#define VELKAN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define VELKAN_ALIGNOF(type) _Alignof(type)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Index handles: distinct incomplete types, so a handle of the wrong element type does not
 * compile where a typed one is expected. */
typedef struct HnswApif32 HnswApif32;
typedef struct HnswApii32 HnswApii32;
typedef struct HnswApiu16 HnswApiu16;
typedef struct HnswApiu32 HnswApiu32;
typedef struct HnswApiu8 HnswApiu8;
typedef struct HnswApiNodata HnswApiNodata;

/* One hit: the data id given at insertion and its distance to the query. The 4 bytes after
 * distance are padding and are never written. */
typedef struct NeighbourApi {
  uint64_t data_id;
  float distance;
} NeighbourApi;

/* The answer to one query: nb_neighbours hits, nearest first (neighbours is 8 when empty). */
typedef struct NeighbourhoodApi {
  int64_t nb_neighbours;
  NeighbourApi* neighbours;
} NeighbourhoodApi;

/* The answer to a batch: record i answers query i (neighbourhoods is 8 when nb_request is 0). */
typedef struct NeighbourhoodBatchApi {
  uint64_t nb_request;
  NeighbourhoodApi* neighbourhoods;
} NeighbourhoodBatchApi;

VELKAN_STATIC_ASSERT(sizeof(NeighbourApi) == 16, "NeighbourApi is 16 bytes");
VELKAN_STATIC_ASSERT(VELKAN_ALIGNOF(NeighbourApi) == 8, "NeighbourApi has alignment 8");
VELKAN_STATIC_ASSERT(sizeof(NeighbourhoodApi) == 16, "NeighbourhoodApi is 16 bytes");
VELKAN_STATIC_ASSERT(VELKAN_ALIGNOF(NeighbourhoodApi) == 8, "NeighbourhoodApi has alignment 8");
VELKAN_STATIC_ASSERT(sizeof(NeighbourhoodBatchApi) == 16, "NeighbourhoodBatchApi is 16 bytes");
VELKAN_STATIC_ASSERT(VELKAN_ALIGNOF(NeighbourhoodBatchApi) == 8,
                     "NeighbourhoodBatchApi has alignment 8");

/* A caller's distance: (first vector, second vector, length of the first vector). It must
 * return a value that is neither negative nor NaN (else the insert or search that gets it
 * ends the process, see Insertion), read no more than the length given from either vector,
 * and allow calls from several threads at once. */
typedef float (*CDistanceFunction_f32)(const float*, const float*, uint64_t);
typedef float (*CDistanceFunction_i32)(const int32_t*, const int32_t*, uint64_t);
typedef float (*CDistanceFunction_u16)(const uint16_t*, const uint16_t*, uint64_t);
typedef float (*CDistanceFunction_u32)(const uint32_t*, const uint32_t*, uint64_t);
typedef float (*CDistanceFunction_u8)(const uint8_t*, const uint8_t*, uint64_t);

/* ---- Logging ---- */

/* Installs the process-wide logger configured from the environment. Only the first call
 * installs one; every call reads OSTRA_LOG again and reports malformed directives. */
VELKAN_EXPORT void init_ostra_log(void);

/* ---- Creators by distance name ----
 * Names: DistL1, DistL2 (every type); DistDot, DistJeffreys, DistHellinger, DistJensenShannon
 * (f32); DistHamming (i32, u16, u32, u8); DistJaccard (u16, u32, u8); DistLevenshtein (u16).
 * Exact bytes only. Null for any other name (the f32 creators log a warning). The init_
 * creators make 16 layers with room for 10000 points.
 * Every creator (these and the ptrdist ones) ends the process when max_nb_connection is above
 * 256: it prints "error max_nb_connection must be less equal than 256" and a line break on
 * standard output and calls exit(1). */

/* New f32 index over the named distance, or null. */
VELKAN_EXPORT HnswApif32* init_hnsw_f32(uint64_t max_nb_connection, uint64_t ef_construction,
                                        uint64_t name_len, const char* name);
/* New i32 index over the named distance, or null. */
VELKAN_EXPORT HnswApii32* init_hnsw_i32(uint64_t max_nb_connection, uint64_t ef_construction,
                                        uint64_t name_len, const char* name);
/* New u16 index over the named distance, or null. */
VELKAN_EXPORT HnswApiu16* init_hnsw_u16(uint64_t max_nb_connection, uint64_t ef_construction,
                                        uint64_t name_len, const char* name);
/* New u32 index over the named distance, or null. */
VELKAN_EXPORT HnswApiu32* init_hnsw_u32(uint64_t max_nb_connection, uint64_t ef_construction,
                                        uint64_t name_len, const char* name);
/* New u8 index over the named distance, or null. */
VELKAN_EXPORT HnswApiu8* init_hnsw_u8(uint64_t max_nb_connection, uint64_t ef_construction,
                                      uint64_t name_len, const char* name);
/* As init_hnsw_f32 with the expected point count and the layer count (1 to 16; more is
 * reduced to 16, 0 gives null). */
VELKAN_EXPORT HnswApif32* new_hnsw_f32(uint64_t max_nb_connection, uint64_t ef_construction,
                                       uint64_t name_len, const char* name, uint64_t nb_elements,
                                       uint64_t nb_layer);
/* As init_hnsw_u16 with the expected point count and the layer count, as new_hnsw_f32. */
VELKAN_EXPORT HnswApiu16* new_hnsw_u16(uint64_t max_nb_connection, uint64_t ef_construction,
                                       uint64_t name_len, const char* name, uint64_t nb_elements,
                                       uint64_t nb_layer);

/* ---- Creators over the caller's distance function ----
 * Null when dist_fn is null. As every creator, they end the process with exit(1) when
 * max_nb_connection is above 256, after writing "error max_nb_connection must be less equal
 * than 256" and a line break on standard output.
 *
 * dist_fn is called with a read lock of one of the index's points held, from the thread of
 * the call that needs the distance (a pool thread for batches), several at a time.
 * - It must never call into the index it belongs to (insert, search, dump or release):
 *   the call may wait for the lock it is called under, and the index's state is mid-change.
 * - It may search other indexes, one at a time or in batches. A batch it starts while the
 *   index holds a point's lock for it runs on the calling thread.
 * - It may insert into other indexes, but two indexes whose functions insert into each other
 *   can deadlock: each insertion waits to write a point that the other index's caller reads.
 * dist_fn must outlive the handle. */

/* New f32 index whose distance is dist_fn. */
VELKAN_EXPORT HnswApif32* init_hnsw_ptrdist_f32(uint64_t max_nb_connection,
                                                uint64_t ef_construction,
                                                CDistanceFunction_f32 dist_fn);
/* New i32 index whose distance is dist_fn. */
VELKAN_EXPORT HnswApii32* init_hnsw_ptrdist_i32(uint64_t max_nb_connection,
                                                uint64_t ef_construction,
                                                CDistanceFunction_i32 dist_fn);
/* New u16 index whose distance is dist_fn. */
VELKAN_EXPORT HnswApiu16* init_hnsw_ptrdist_u16(uint64_t max_nb_connection,
                                                uint64_t ef_construction,
                                                CDistanceFunction_u16 dist_fn);
/* New u32 index whose distance is dist_fn. */
VELKAN_EXPORT HnswApiu32* init_hnsw_ptrdist_u32(uint64_t max_nb_connection,
                                                uint64_t ef_construction,
                                                CDistanceFunction_u32 dist_fn);
/* New u8 index whose distance is dist_fn. */
VELKAN_EXPORT HnswApiu8* init_hnsw_ptrdist_u8(uint64_t max_nb_connection, uint64_t ef_construction,
                                              CDistanceFunction_u8 dist_fn);

/* ---- Insertion ----
 * One vector (len elements at data) under data_id, or a batch of nb_vec vectors of one
 * common length (datas[i] under data_ids[i]) inserted on the worker pool. An id given twice
 * makes two points.
 *
 * A C array of non-const pointers, float* ptrs[n], does not convert to const float* const*
 * by itself in C (it does in C++); cast it, which is safe, as the library only reads:
 *   parallel_insert_f32(index, n, len, (const float* const*)ptrs, ids);
 * The same holds for every batch insert and batch search.
 *
 * Vectors a distance cannot measure end the process, at the insert or search that meets
 * them, with one of these texts on standard error, then abort():
 * - an f32 element that is NaN (or infinite where that makes a distance NaN): DistL2 gives
 *   "assertion failed: norm >= 0.", DistDot and DistHellinger their texts below, the other
 *   distances "assertion failed: f_pt.dist_to_ref >= 0.";
 * - DistDot: vectors not of unit length, whose dot product exceeds 1:
 *   "assertion failed: dot >= 0.";
 * - DistHellinger: a negative element, or elements whose roots' products sum to more than
 *   1.000001: "assertion failed: 1. - dist >= -0.000001";
 * - DistJensenShannon and DistHamming: two vectors of different lengths, with A and B their
 *   lengths: "assertion failed: `(left == right)`", a line break, "  left: `A`,", a line
 *   break, " right: `B`";
 * - DistHamming: empty vectors: "assertion failed: va.len() > 0";
 * - a caller's distance function that returns a negative number or NaN:
 *   "assertion failed: f_pt.dist_to_ref >= 0." or another text beginning "assertion failed: "
 *   that names a distance (c.dist_to_ref, p.dist_to_ref, e_p.dist_to_ref). */

/* Inserts one f32 vector. */
VELKAN_EXPORT void insert_f32(HnswApif32* handle, uint64_t len, const float* data,
                              uint64_t data_id);
/* Inserts one i32 vector. */
VELKAN_EXPORT void insert_i32(HnswApii32* handle, uint64_t len, const int32_t* data,
                              uint64_t data_id);
/* Inserts one u16 vector. */
VELKAN_EXPORT void insert_u16(HnswApiu16* handle, uint64_t len, const uint16_t* data,
                              uint64_t data_id);
/* Inserts one u32 vector. */
VELKAN_EXPORT void insert_u32(HnswApiu32* handle, uint64_t len, const uint32_t* data,
                              uint64_t data_id);
/* Inserts one u8 vector. */
VELKAN_EXPORT void insert_u8(HnswApiu8* handle, uint64_t len, const uint8_t* data,
                             uint64_t data_id);
/* Inserts a batch of f32 vectors in parallel. */
VELKAN_EXPORT void parallel_insert_f32(HnswApif32* handle, uint64_t nb_vec, uint64_t len,
                                       const float* const* datas, const uint64_t* data_ids);
/* Inserts a batch of i32 vectors in parallel. */
VELKAN_EXPORT void parallel_insert_i32(HnswApii32* handle, uint64_t nb_vec, uint64_t len,
                                       const int32_t* const* datas, const uint64_t* data_ids);
/* Inserts a batch of u16 vectors in parallel. */
VELKAN_EXPORT void parallel_insert_u16(HnswApiu16* handle, uint64_t nb_vec, uint64_t len,
                                       const uint16_t* const* datas, const uint64_t* data_ids);
/* Inserts a batch of u32 vectors in parallel. */
VELKAN_EXPORT void parallel_insert_u32(HnswApiu32* handle, uint64_t nb_vec, uint64_t len,
                                       const uint32_t* const* datas, const uint64_t* data_ids);
/* Inserts a batch of u8 vectors in parallel. */
VELKAN_EXPORT void parallel_insert_u8(HnswApiu8* handle, uint64_t nb_vec, uint64_t len,
                                      const uint8_t* const* datas, const uint64_t* data_ids);

/* ---- Search ----
 * At most k_neighbours hits per query, nearest first; layer 0 is searched with the larger of
 * k_neighbours and ef_search. Never null; the caller frees the records (see Conventions).
 * Batches take their queries as the batch inserts take vectors (the cast under Insertion);
 * a query a distance cannot measure ends the process as described there. */

/* Nearest neighbours of one f32 query. */
VELKAN_EXPORT NeighbourhoodApi* search_neighbours_f32(HnswApif32* handle, uint64_t len,
                                                      const float* data, uint64_t k_neighbours,
                                                      uint64_t ef_search);
/* Nearest neighbours of one i32 query. */
VELKAN_EXPORT NeighbourhoodApi* search_neighbours_i32(HnswApii32* handle, uint64_t len,
                                                      const int32_t* data, uint64_t k_neighbours,
                                                      uint64_t ef_search);
/* Nearest neighbours of one u16 query. */
VELKAN_EXPORT NeighbourhoodApi* search_neighbours_u16(HnswApiu16* handle, uint64_t len,
                                                      const uint16_t* data, uint64_t k_neighbours,
                                                      uint64_t ef_search);
/* Nearest neighbours of one u32 query. */
VELKAN_EXPORT NeighbourhoodApi* search_neighbours_u32(HnswApiu32* handle, uint64_t len,
                                                      const uint32_t* data, uint64_t k_neighbours,
                                                      uint64_t ef_search);
/* Nearest neighbours of one u8 query. */
VELKAN_EXPORT NeighbourhoodApi* search_neighbours_u8(HnswApiu8* handle, uint64_t len,
                                                     const uint8_t* data, uint64_t k_neighbours,
                                                     uint64_t ef_search);
/* Nearest neighbours of a batch of f32 queries, searched in parallel. */
VELKAN_EXPORT NeighbourhoodBatchApi* parallel_search_neighbours_f32(HnswApif32* handle,
                                                                    uint64_t nb_vec, uint64_t len,
                                                                    const float* const* datas,
                                                                    uint64_t k_neighbours,
                                                                    uint64_t ef_search);
/* Nearest neighbours of a batch of i32 queries, searched in parallel. */
VELKAN_EXPORT NeighbourhoodBatchApi* parallel_search_neighbours_i32(HnswApii32* handle,
                                                                    uint64_t nb_vec, uint64_t len,
                                                                    const int32_t* const* datas,
                                                                    uint64_t k_neighbours,
                                                                    uint64_t ef_search);
/* Nearest neighbours of a batch of u16 queries, searched in parallel. */
VELKAN_EXPORT NeighbourhoodBatchApi* parallel_search_neighbours_u16(HnswApiu16* handle,
                                                                    uint64_t nb_vec, uint64_t len,
                                                                    const uint16_t* const* datas,
                                                                    uint64_t k_neighbours,
                                                                    uint64_t ef_search);
/* Nearest neighbours of a batch of u32 queries, searched in parallel. */
VELKAN_EXPORT NeighbourhoodBatchApi* parallel_search_neighbours_u32(HnswApiu32* handle,
                                                                    uint64_t nb_vec, uint64_t len,
                                                                    const uint32_t* const* datas,
                                                                    uint64_t k_neighbours,
                                                                    uint64_t ef_search);
/* Nearest neighbours of a batch of u8 queries, searched in parallel. */
VELKAN_EXPORT NeighbourhoodBatchApi* parallel_search_neighbours_u8(HnswApiu8* handle,
                                                                   uint64_t nb_vec, uint64_t len,
                                                                   const uint8_t* const* datas,
                                                                   uint64_t k_neighbours,
                                                                   uint64_t ef_search);

/* ---- Release ---- */

/* Releases a handle of any kind (the index's teardown runs); once, after every other call. */
VELKAN_EXPORT void drop_hnsw_f32(void* handle);
/* The same function as drop_hnsw_f32 under a second name. */
VELKAN_EXPORT void drop_hnsw_u16(void* handle);

/* ==== Dump and reload ====
 * A dump of an index is two files: base name + ".hnsw.graph" and base name + ".hnsw.data".
 * Names are a byte length and bytes; ill-formed UTF-8 becomes U+FFFD. */

/* The header of a dump, as load_hnsw_description returns it. The names are not
 * NUL-terminated; an empty name has length 0 and the address 8. */
typedef struct DescriptionApi {
  uint8_t dumpmode; /* always 1 */
  uint8_t max_nb_connection;
  uint8_t nb_layer;
  uint64_t ef;
  uint64_t nb_point;
  uint64_t dimension;
  uint64_t dist_name_len;
  uint8_t* dist_name;
  uint64_t t_name_len;
  uint8_t* t_name;
} DescriptionApi;

VELKAN_STATIC_ASSERT(sizeof(DescriptionApi) == 64, "DescriptionApi is 64 bytes");
VELKAN_STATIC_ASSERT(VELKAN_ALIGNOF(DescriptionApi) == 8, "DescriptionApi has alignment 8");

/* Dumps the index of a handle of any kind (HnswApiNodata included) to the two files of the
 * base name: 1, or -1 when the dump failed (a file cannot be opened or written, the index
 * holds no point, its layer count is not 16, or its max_nb_connection is 256). Both files
 * are written under temporary names in the same directory, synced, and renamed into place
 * only when the whole dump succeeded: a failed dump leaves files already there as they were.
 * An index reloads with its vectors only through the reloader of its element type and
 * distance listed below; an index of another distance, or of a caller's distance function,
 * reloads only without vectors (load_hnswdump_NoData_DistNoDist).
 * The five names are one function. */
VELKAN_EXPORT int64_t file_dump_f32(void* handle, uint64_t name_len, const char* name);
VELKAN_EXPORT int64_t file_dump_i32(void* handle, uint64_t name_len, const char* name);
VELKAN_EXPORT int64_t file_dump_u16(void* handle, uint64_t name_len, const char* name);
VELKAN_EXPORT int64_t file_dump_u32(void* handle, uint64_t name_len, const char* name);
VELKAN_EXPORT int64_t file_dump_u8(void* handle, uint64_t name_len, const char* name);

/* Reloaders: a new handle for the dump of that base name, or null when a file is missing,
 * cut short or damaged, or the dump is of another distance or element type. These are the
 * only element types and distances that reload with their vectors: a dump of any other
 * distance (DistHellinger on f32, DistJaccard on u16, ...) or of a caller's distance
 * function reloads only through load_hnswdump_NoData_DistNoDist, without vectors. */
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistCosine(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistDot(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistJeffreys(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistJensenShannon(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistL1(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistL2(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApii32* load_hnswdump_i32_DistHamming(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApii32* load_hnswdump_i32_DistL1(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApii32* load_hnswdump_i32_DistL2(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistHamming(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistL1(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistL2(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistLevenshtein(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistHamming(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistJaccard(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistL1(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistL2(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistHamming(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistJaccard(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistL1(uint64_t name_len, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistL2(uint64_t name_len, const char* name);

/* Reloads the graph of any dump, whatever its element type and distance, without its
 * vectors. The handle may only be dumped (file_dump_*) and released. */
VELKAN_EXPORT HnswApiNodata* load_hnswdump_NoData_DistNoDist(uint64_t name_len, const char* name);

/* Reads the header of the graph file of exactly that name (suffix included), or null. */
VELKAN_EXPORT DescriptionApi* load_hnsw_description(uint64_t name_len, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* VELKAN_VELKAN_H */
