/* A C11 caller that holds its vectors through non-const pointers, float* ptrs[], and passes
 * them to the batch functions with the cast that the header shows; built with -Werror. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "velkan/velkan.h"

enum { N = 64, DIM = 4 };

int main(void) {
  float* ptrs[N];
  uint64_t ids[N];
  for (int i = 0; i < N; ++i) {
    ptrs[i] = malloc(DIM * sizeof(float));
    if (ptrs[i] == NULL) return 2;
    for (int j = 0; j < DIM; ++j) ptrs[i][j] = (float)(i * DIM + j);
    ids[i] = (uint64_t)i;
  }
  HnswApif32* index = init_hnsw_f32(16, 64, 6, "DistL2");
  parallel_insert_f32(index, N, DIM, (const float* const*)ptrs, ids);
  NeighbourhoodBatchApi* answers =
      parallel_search_neighbours_f32(index, N, DIM, (const float* const*)ptrs, 1, 32);
  int failures = 0;
  for (uint64_t i = 0; i < answers->nb_request; ++i) {
    const NeighbourhoodApi* a = &answers->neighbourhoods[i];
    if (a->nb_neighbours != 1 || a->neighbours[0].data_id != i) ++failures;
    if (a->nb_neighbours > 0) free(a->neighbours); /* an empty array is the address 8 */
  }
  if (answers->nb_request != N) ++failures;
  free(answers->neighbourhoods);
  free(answers);
  drop_hnsw_f32(index);
  for (int i = 0; i < N; ++i) free(ptrs[i]);
  if (failures != 0) fprintf(stderr, "%d wrong answers\n", failures);
  return failures == 0 ? 0 : 1;
}
