#!/usr/bin/env python3
"""velkan from Python through ctypes: build an index, insert, search, free the answers.

Usage: python3 ctypes_demo.py /full/path/to/velkan.cpython-314-x86_64-linux-gnu.so

Exits with status 1 when an answer is not the expected one, so the tests run it as a check.
"""
import ctypes
import ctypes.util
import sys

# The address of every empty array inside a result record: not allocated, never freed.
EMPTY_ARRAY = 8

u64 = ctypes.c_uint64
FloatPtr = ctypes.POINTER(ctypes.c_float)
Handle = ctypes.c_void_p  # an opaque HnswApif32*


class NeighbourApi(ctypes.Structure):
    _fields_ = [("data_id", ctypes.c_uint64), ("distance", ctypes.c_float)]


class NeighbourhoodApi(ctypes.Structure):
    _fields_ = [("nb_neighbours", ctypes.c_int64), ("neighbours", ctypes.POINTER(NeighbourApi))]


class NeighbourhoodBatchApi(ctypes.Structure):
    _fields_ = [
        ("nb_request", ctypes.c_uint64),
        ("neighbourhoods", ctypes.POINTER(NeighbourhoodApi)),
    ]


def declare(lib, name, restype, *argtypes):
    # Without these, ctypes passes and returns C ints: a 64-bit handle would be cut to 32 bits.
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


def load_velkan(path):
    # A full path: the file has no "lib" prefix, so the loader's search by name cannot find it.
    lib = ctypes.CDLL(path)
    declare(lib, "init_hnsw_f32", Handle, u64, u64, u64, ctypes.c_char_p)
    declare(lib, "insert_f32", None, Handle, u64, FloatPtr, u64)
    declare(lib, "parallel_insert_f32", None, Handle, u64, u64, ctypes.POINTER(FloatPtr),
            ctypes.POINTER(u64))
    declare(lib, "search_neighbours_f32", ctypes.POINTER(NeighbourhoodApi), Handle, u64, FloatPtr,
            u64, u64)
    declare(lib, "parallel_search_neighbours_f32", ctypes.POINTER(NeighbourhoodBatchApi), Handle,
            u64, u64, ctypes.POINTER(FloatPtr), u64, u64)
    declare(lib, "drop_hnsw_f32", None, Handle)
    return lib


# Records are allocated with the C library's malloc: release them with its free.
libc = ctypes.CDLL(ctypes.util.find_library("c"))
declare(libc, "free", None, ctypes.c_void_p)


def free_array(pointer):
    address = ctypes.cast(pointer, ctypes.c_void_p).value
    if address != EMPTY_ARRAY:
        libc.free(address)


def take_answer(answer):
    """The (data id, distance) pairs of one answer record, which is then freed."""
    record = answer.contents
    hits = [(record.neighbours[i].data_id, record.neighbours[i].distance)
            for i in range(record.nb_neighbours)]
    free_array(record.neighbours)
    libc.free(ctypes.cast(answer, ctypes.c_void_p))
    return hits


def take_batch(batch):
    """One list of (data id, distance) pairs per query; every record is then freed."""
    record = batch.contents
    answers = []
    for q in range(record.nb_request):
        one = record.neighbourhoods[q]
        answers.append([(one.neighbours[i].data_id, one.neighbours[i].distance)
                        for i in range(one.nb_neighbours)])
        free_array(one.neighbours)
    free_array(record.neighbourhoods)
    libc.free(ctypes.cast(batch, ctypes.c_void_p))
    return answers


def vector(values):
    return (ctypes.c_float * len(values))(*values)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    velkan = load_velkan(sys.argv[1])
    dim, count = 8, 1000
    vectors = [vector([float((i * 31 + j * 17) % 97) + (i if j == 0 else 0) for j in range(dim)])
               for i in range(count)]

    name = b"DistL2"
    index = velkan.init_hnsw_f32(16, 100, len(name), name)
    if not index:
        sys.exit("no index made")
    failures = []

    # An empty index answers with no hit: the array is the address 8 and only the record is freed.
    if take_answer(velkan.search_neighbours_f32(index, dim, vectors[0], 5, 32)) != []:
        failures.append("an empty index found something")

    # One vector, then the rest as a batch: an array of pointers and an array of ids.
    velkan.insert_f32(index, dim, vectors[0], 0)
    pointers = (FloatPtr * (count - 1))(*[ctypes.cast(v, FloatPtr) for v in vectors[1:]])
    ids = (u64 * (count - 1))(*range(1, count))
    velkan.parallel_insert_f32(index, count - 1, dim, pointers, ids)

    hits = take_answer(velkan.search_neighbours_f32(index, dim, vectors[42], 5, 64))
    if len(hits) != 5 or hits[0] != (42, 0.0):
        failures.append(f"query 42 answered {hits}")

    queries = (FloatPtr * 3)(*[ctypes.cast(vectors[i], FloatPtr) for i in (7, 8, 9)])
    answers = take_batch(velkan.parallel_search_neighbours_f32(index, 3, dim, queries, 3, 64))
    if [a[0][0] if a else None for a in answers] != [7, 8, 9]:
        failures.append(f"batch answered {answers}")

    velkan.drop_hnsw_f32(index)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"{count} vectors inserted; query 42 found {hits[0][0]} at distance {hits[0][1]}")


if __name__ == "__main__":
    main()
