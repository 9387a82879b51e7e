#pragma once
// Two small containers shared by the catalogs and the HFS scanner's catalog store.
//
// TriboolArray keeps a value 0, 1 or 2 for every keynum in two bits, with a running count of
// the entries that are not 0; the catalogs keep the selection state of every node in it.
// Entry i lives in byte i / 4, the first entry of a byte in its two top bits; 1 is the bit
// pair 01, 2 is 10, 3 never occurs. Counts stay below 2^31.
//
// The children cache is a chained hash table from a parent keynum to the list of its child
// keynums, built while catalog rows are read and kept in the file "children_cache":
//
//   offset 0: uint32 little-endian, number of entries that follow
//   then per entry: Int64 item parent keynum, UInt32 item child count n,
//                   n Int64 items with the child keynums           (NV::MsgPack items)
//
// The file can also be written one parent at a time (childrencachefile). The cache is
// C-style: plain records, malloc'ed arrays, int status codes.
#include <cstdint>
#include <memory>

#include "common/buffer.h"

struct storage;
namespace NV {
class ByteStream;
class MsgPack;
}

class TriboolArray {
public:
    static constexpr uint64_t kMaxCount = uint64_t{1} << 31;  // counts stay below this

    TriboolArray() = default;
    // count entries, all 0. A count not below kMaxCount throws std::length_error.
    explicit TriboolArray(uint64_t count);
    // count = 4 x byte count; the bytes are copied and their non-zero entries counted. More
    // bytes than kMaxCount / 4 throw std::length_error.
    explicit TriboolArray(const NV::Buffer& bytes);
    TriboolArray(TriboolArray&& other) noexcept;
    TriboolArray& operator=(TriboolArray&& other) noexcept;
    TriboolArray(const TriboolArray&) = delete;
    TriboolArray& operator=(const TriboolArray&) = delete;

    // An index not below count throws std::out_of_range("tribool index out of range").
    void get(uint64_t index, int* value) const;
    // Stores 0, 1 or 2 and keeps the set count; other values change nothing.
    void set(uint64_t index, int value);
    // 0, 1 or 2 into every entry (and the spare pairs of the last byte); others change nothing.
    void fill(int value);

    uint64_t count() const { return count_; }
    uint64_t setCount() const { return setCount_; }
    // ceil(count / 4) bytes, as saved.
    const NV::Buffer& bytes() const { return bytes_; }

private:
    uint64_t count_ = 0;
    NV::Buffer bytes_;
    uint64_t setCount_ = 0;
};

// ---- children cache ----

struct childrencache_entry {
    childrencache_entry* next = nullptr;  // next entry of the bucket's chain
    int64_t pid = 1;                      // parent keynum
    int64_t* children = nullptr;          // owned, malloc'ed
    int32_t count = 0;
    int32_t capacity = 256;               // in entries
};

struct childrencache_table {
    uint32_t bucketCount = 0;
    childrencache_entry* heads = nullptr;  // bucketCount heads (parent 1 while unused)
};

// The holder: null table while there is none.
struct childrencache {
    childrencache_table* table = nullptr;
};

// A lookup's result. capacity -1: the array belongs to the cache (borrowed; never free it);
// any other value: the caller owns it (free()).
struct childrencache_list {
    int64_t* items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

// Children arrays grow by this many entries.
constexpr int32_t kChildrenCacheGrowth = 256;

childrencache* childrencache_new();
// Clears and frees the holder; null does nothing.
void childrencache_free(childrencache* holder);
// Frees every entry and the table; the holder's table becomes null.
void childrencache_clear(childrencache* holder);

// Bucket of a parent key: 64-bit FNV-1a over its eight little-endian bytes, modulo count.
uint32_t childrencache_bucket(int64_t pid, uint32_t bucketCount);

// n <= 0 logs "hash_init: Invalid number %lld" and creates nothing.
void hash_init(childrencache* holder, int64_t n);
// A table of n heads (replacing any table the holder had); 0, or -10 without memory.
int hash_alloc(childrencache* holder, uint32_t n);
// The entry of pid; with create, a new one linked right after its bucket's head. Null when
// there is no table, no bucket, or no entry and create is false.
childrencache_entry* hash_find(childrencache* holder, int64_t pid, bool create);

// Appends children to pid's list (trim = 1: then shrink it to exactly count). No table: -15.
// Children for which memory cannot be had are dropped. 0.
int childrencache_add_multiple(childrencache* holder, int64_t pid, const int64_t* children,
                               unsigned n, int trim);
int childrencache_add(childrencache* holder, int64_t pid, int64_t child);
// borrow: out = {the cache's array, count, -1}. Otherwise, when the entry has children, out
// receives a copy {copy, count, count} (freeing the array out owned before); an entry without
// children leaves out unchanged. No table: -12; no entry: -1; 0.
int childrencache_get(childrencache* holder, int64_t pid, childrencache_list* out, bool borrow);

// Loads the named file of the storage. No holder: -15; no file: -1; short header: -34; a bad
// item or a header that promises more entries than the file can hold: -12; no memory: -10.
int childrencache_load(childrencache* holder, storage* s, const char* name);
// Reads numPids entries from reader into a new table. availableBytes bounds what the reader
// can still deliver (the rest of its stream); counts that cannot fit in it are refused with
// -12 before anything is allocated. Bad item: -12; no memory: -10; 0.
int childrencache_init_from_msgpack(childrencache* holder, uint32_t numPids, NV::MsgPack* reader,
                                    uint64_t availableBytes = UINT64_MAX);
// Writes the whole cache (every bucket's chain from its head). No holder: -12; no table: 0
// and nothing written; no file: -4; no memory: -1; failed write: -3; 0.
int childrencache_save(childrencache* holder, storage* s, const char* name);

// A "children_cache" file written one parent at a time.
struct childrencachefile {
    std::shared_ptr<NV::ByteStream> stream;
    NV::MsgPack* writer = nullptr;  // owned
    int entriesWritten = 0;
    storage* folder = nullptr;
    char* name = nullptr;           // owned copy (malloc'ed)
};

// No file: -4; no memory: -1; failed header write: -3; 0.
int childrencachefile_create(childrencachefile* file, storage* s, const char* name);
// No record (or not created): -12; failed write: -3; 0.
int childrencachefile_add(childrencachefile* file, int64_t pid, const int64_t* children,
                          unsigned n);
// Closes the file and writes the entry count into its header.
void childrencachefile_destroy(childrencachefile* file);
