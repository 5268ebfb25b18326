/*
 * velkan: approximate nearest-neighbour indexes (hierarchical navigable small-world graphs)
 * behind a plain C interface.
 *
 * Conventions
 * - Text arguments (distance names, file names) are a byte length and a pointer, not
 *   NUL-terminated. Bytes that are not valid UTF-8 are replaced before use.
 * - The functions check nothing: handles, pointers, lengths and counts must be valid.
 * - Records returned by the library live on the C heap and belong to the caller; the
 *   library never releases them. An empty array inside such a record has a non-null
 *   address (8) that must never be released.
 * - Logging is off until init_ostra_log() is called; it is configured from OSTRA_LOG and
 *   OSTRA_LOG_STYLE and writes to standard error.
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
extern "C" {
#endif

/* Installs the process-wide logger configured from the environment. Only the first call
 * installs one; every call reads OSTRA_LOG again and reports malformed directives. */
VELKAN_EXPORT void init_ostra_log(void);

/* ---- Dump and reload ----
 * A dump of an index is two files: base name + ".hnsw.graph" and base name + ".hnsw.data".
 * The file_dump_ functions accept a handle of any kind (cast it to the parameter's type);
 * they return 1 on success and -1 on failure. The reloaders return a new handle, or null
 * when the files are missing, damaged, or made for another element type or distance. */

typedef struct HnswApif32 HnswApif32;
typedef struct HnswApii32 HnswApii32;
typedef struct HnswApiu16 HnswApiu16;
typedef struct HnswApiu32 HnswApiu32;
typedef struct HnswApiu8 HnswApiu8;
typedef struct HnswApiNodata HnswApiNodata;

/* The header of a dump. Names are not NUL-terminated; an empty name has length 0 and the
 * address 8, which must not be released. */
typedef struct DescriptionApi {
  uint8_t dumpmode;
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

VELKAN_EXPORT int64_t file_dump_f32(HnswApif32* handle, uint64_t namelen, const char* name);
VELKAN_EXPORT int64_t file_dump_i32(HnswApii32* handle, uint64_t namelen, const char* name);
VELKAN_EXPORT int64_t file_dump_u16(HnswApiu16* handle, uint64_t namelen, const char* name);
VELKAN_EXPORT int64_t file_dump_u32(HnswApiu32* handle, uint64_t namelen, const char* name);
VELKAN_EXPORT int64_t file_dump_u8(HnswApiu8* handle, uint64_t namelen, const char* name);

VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistCosine(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistDot(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistJeffreys(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistJensenShannon(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistL1(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApif32* load_hnswdump_f32_DistL2(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApii32* load_hnswdump_i32_DistHamming(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApii32* load_hnswdump_i32_DistL1(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApii32* load_hnswdump_i32_DistL2(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistHamming(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistL1(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistL2(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu16* load_hnswdump_u16_DistLevenshtein(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistHamming(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistJaccard(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistL1(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu32* load_hnswdump_u32_DistL2(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistHamming(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistJaccard(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistL1(uint64_t namelen, const char* name);
VELKAN_EXPORT HnswApiu8* load_hnswdump_u8_DistL2(uint64_t namelen, const char* name);

/* Reloads the graph of any dump without its vectors. The handle serves only file_dump_
 * and release. */
VELKAN_EXPORT HnswApiNodata* load_hnswdump_NoData_DistNoDist(uint64_t namelen, const char* name);

/* Reads the header of the graph file of that full name (suffix included). */
VELKAN_EXPORT DescriptionApi* load_hnsw_description(uint64_t namelen, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* VELKAN_VELKAN_H */
