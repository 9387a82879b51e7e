#include "backend/scan_store/catalog/tribool_array.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/byte_stream.h"
#include "common/log_file.h"
#include "common/msgpack.h"
#include "common/status.h"
#include "common/storage.h"

// ---- TriboolArray ----

namespace {

constexpr uint8_t kPairMask[4] = {0xC0, 0x30, 0x0C, 0x03};

int nonZeroPairs(uint8_t byte) {
    int n = 0;
    for (uint8_t mask : kPairMask) n += (byte & mask) != 0 ? 1 : 0;
    return n;
}

} // namespace

TriboolArray::TriboolArray(uint64_t count) {
    if (count >= kMaxCount) throw std::length_error("tribool count too large");
    count_ = count;
    bytes_.resize(static_cast<size_t>((count + 3) / 4));
    // An empty buffer may have no storage at all; memset of a null pointer is undefined.
    if (bytes_.size() != 0) std::memset(bytes_.data(), 0, bytes_.size());
}

TriboolArray::TriboolArray(const NV::Buffer& bytes) {
    if (bytes.size() >= kMaxCount / 4) throw std::length_error("tribool count too large");
    bytes_ = bytes;
    count_ = uint64_t{4} * bytes_.size();
    const uint8_t* data = bytes_.data();
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (data[i] != 0) setCount_ += static_cast<uint64_t>(nonZeroPairs(data[i]));
    }
}

TriboolArray::TriboolArray(TriboolArray&& other) noexcept
    : count_(other.count_), bytes_(std::move(other.bytes_)), setCount_(other.setCount_) {
    other.count_ = 0;
    other.setCount_ = 0;
}

TriboolArray& TriboolArray::operator=(TriboolArray&& other) noexcept {
    if (this != &other) {
        count_ = std::exchange(other.count_, 0);
        bytes_ = std::move(other.bytes_);
        setCount_ = std::exchange(other.setCount_, 0);
    }
    return *this;
}

void TriboolArray::get(uint64_t index, int* value) const {
    if (index >= count_) throw std::out_of_range("tribool index out of range");
    const unsigned shift = static_cast<unsigned>(index % 4) * 2;
    const uint8_t byte = bytes_.data()[index / 4];
    if (value) *value = (byte & (0xC0u >> shift)) >> (6 - shift);
}

void TriboolArray::set(uint64_t index, int value) {
    if (index >= count_) throw std::out_of_range("tribool index out of range");
    if (value < 0 || value > 2) return;
    const unsigned shift = static_cast<unsigned>(index % 4) * 2;
    uint8_t& byte = bytes_.data()[index / 4];
    const bool wasSet = (byte & (0xC0u >> shift)) != 0;
    byte = static_cast<uint8_t>((byte & ~(0xC0u >> shift)) | (static_cast<unsigned>(value) << (6 - shift)));
    if (!wasSet && value != 0) ++setCount_;
    else if (wasSet && value == 0) --setCount_;
}

void TriboolArray::fill(int value) {
    static constexpr uint8_t kFill[3] = {0x00, 0x55, 0xAA};
    if (value < 0 || value > 2) return;
    if (bytes_.size() != 0) std::memset(bytes_.data(), kFill[value], bytes_.size());
    setCount_ = value == 0 ? 0 : count_;
}

// ---- children cache ----

namespace {

// Every entry of a "children_cache" file takes at least an Int64 and a UInt32 item of two
// bytes each; every child at least two bytes. Counts that the rest of the file cannot hold
// are refused before memory is set aside for them.
constexpr uint64_t kMinEntryBytes = 4;
constexpr uint64_t kMinChildBytes = 2;

void freeChain(childrencache_entry* head) {
    childrencache_entry* entry = head->next;
    while (entry) {
        childrencache_entry* next = entry->next;
        std::free(entry->children);
        delete entry;
        entry = next;
    }
    std::free(head->children);
    head->children = nullptr;
    head->next = nullptr;
}

// Gives the entry a copy of n children (count = capacity = n). 0 or -10.
int storeChildren(childrencache_entry* entry, const int64_t* children, uint32_t n) {
    int64_t* copy = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * n));
    if (!copy) return status::kNoMemory;
    std::memcpy(copy, children, sizeof(int64_t) * n);
    std::free(entry->children);
    entry->children = copy;
    entry->count = static_cast<int32_t>(n);
    entry->capacity = static_cast<int32_t>(n);
    return status::kOk;
}

bool writeEntry(NV::MsgPack& writer, int64_t pid, const int64_t* children, uint32_t n) {
    // The children in pieces: one stream write per value made saving a large catalog's
    // cache cost more than building it.
    return writer.writeInt64(pid) && writer.writeUInt32(n) && writer.writeInt64s(children, n);
}

// Reopens a written file and puts the entry count into its first four bytes.
void writeHeaderCount(storage* s, const char* name, uint32_t count) {
    std::shared_ptr<NV::ByteStreamFile> stream = storage_open_stream(s, name, NV::ByteStream::kModeReadWrite);
    if (!stream) {
        log_error("%s: Can't reopen stream", "childrencachefile_destroy");
        return;
    }
    if (!stream->write32(count) || !stream->close()) {
        log_error("%s: Can't write header", "childrencachefile_destroy");
    }
}

} // namespace

childrencache* childrencache_new() { return new (std::nothrow) childrencache(); }

void childrencache_free(childrencache* holder) {
    if (!holder) return;
    childrencache_clear(holder);
    delete holder;
}

void childrencache_clear(childrencache* holder) {
    if (!holder || !holder->table) return;
    childrencache_table* table = holder->table;
    for (uint32_t b = 0; b < table->bucketCount; ++b) freeChain(&table->heads[b]);
    delete[] table->heads;
    delete table;
    holder->table = nullptr;
}

uint32_t childrencache_bucket(int64_t pid, uint32_t bucketCount) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a offset basis
    const uint64_t key = static_cast<uint64_t>(pid);
    for (int i = 0; i < 8; ++i) {
        hash ^= (key >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ull;  // FNV prime
    }
    return bucketCount == 0 ? 0 : static_cast<uint32_t>(hash % bucketCount);
}

void hash_init(childrencache* holder, int64_t n) {
    if (n <= 0 || n > static_cast<int64_t>(UINT32_MAX)) {
        log_error("%s: Invalid number %lld", "hash_init", static_cast<long long>(n));
        return;
    }
    hash_alloc(holder, static_cast<uint32_t>(n));
}

int hash_alloc(childrencache* holder, uint32_t n) {
    if (!holder) return status::kBadArgument;
    childrencache_clear(holder);
    childrencache_table* table = new (std::nothrow) childrencache_table();
    if (!table) return status::kNoMemory;
    table->heads = new (std::nothrow) childrencache_entry[n];
    if (!table->heads && n != 0) {
        delete table;
        return status::kNoMemory;
    }
    table->bucketCount = n;
    holder->table = table;
    return status::kOk;
}

childrencache_entry* hash_find(childrencache* holder, int64_t pid, bool create) {
    if (!holder || !holder->table || holder->table->bucketCount == 0) return nullptr;
    childrencache_entry* head = &holder->table->heads[childrencache_bucket(pid, holder->table->bucketCount)];
    for (childrencache_entry* entry = head; entry; entry = entry->next) {
        if (entry->pid == pid) return entry;
    }
    if (!create) return nullptr;
    childrencache_entry* entry = new (std::nothrow) childrencache_entry();
    if (!entry) return nullptr;
    entry->pid = pid;
    entry->next = head->next;
    head->next = entry;
    return entry;
}

int childrencache_add_multiple(childrencache* holder, int64_t pid, const int64_t* children,
                               unsigned n, int trim) {
    if (!holder || !holder->table || (n != 0 && !children)) {
        log_error("%s: Invalid input", "childrencache_add_multiple");
        return status::kBadArgument;
    }
    childrencache_entry* entry = hash_find(holder, pid, true);
    if (!entry) {
        log_error("%s: pid not found for %lld", "childrencache_add_multiple", static_cast<long long>(pid));
        return status::kFailed;
    }
    for (unsigned i = 0; i < n; ++i) {
        if (!entry->children) {
            if (entry->capacity <= 0) entry->capacity = kChildrenCacheGrowth;
            entry->children = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * static_cast<size_t>(entry->capacity)));
            if (!entry->children) continue;  // dropped: no memory
        }
        if (entry->count >= entry->capacity) {
            if (entry->capacity > INT32_MAX - kChildrenCacheGrowth) continue;  // list is full
            const int32_t grown = entry->capacity + kChildrenCacheGrowth;
            void* larger = std::realloc(entry->children, sizeof(int64_t) * static_cast<size_t>(grown));
            if (!larger) continue;  // dropped: no memory
            entry->children = static_cast<int64_t*>(larger);
            entry->capacity = grown;
        }
        entry->children[entry->count++] = children[i];
    }
    if (trim == 1 && entry->children && entry->count != entry->capacity) {
        if (entry->count == 0) {
            std::free(entry->children);
            entry->children = nullptr;
            entry->capacity = 0;
        } else if (void* exact = std::realloc(entry->children, sizeof(int64_t) * static_cast<size_t>(entry->count))) {
            entry->children = static_cast<int64_t*>(exact);
            entry->capacity = entry->count;
        }
    }
    return status::kOk;
}

int childrencache_add(childrencache* holder, int64_t pid, int64_t child) {
    return childrencache_add_multiple(holder, pid, &child, 1, 0);
}

int childrencache_get(childrencache* holder, int64_t pid, childrencache_list* out, bool borrow) {
    if (!holder || !holder->table || !out) return status::kNoScan;
    childrencache_entry* entry = hash_find(holder, pid, false);
    if (!entry) return status::kFailed;
    if (borrow) {
        out->items = entry->children;
        out->count = entry->count;
        out->capacity = -1;
        return status::kOk;
    }
    if (entry->count > 0 && entry->children) {
        int64_t* copy = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * static_cast<size_t>(entry->count)));
        if (!copy) return status::kNoMemory;
        std::memcpy(copy, entry->children, sizeof(int64_t) * static_cast<size_t>(entry->count));
        if (out->capacity != -1) std::free(out->items);
        out->items = copy;
        out->count = entry->count;
        out->capacity = entry->count;
    }
    return status::kOk;
}

int childrencache_init_from_msgpack(childrencache* holder, uint32_t numPids, NV::MsgPack* reader,
                                    uint64_t availableBytes) {
    if (!holder || !reader) return status::kBadArgument;
    if (numPids > availableBytes / kMinEntryBytes) {
        log_error("%s: %u entries cannot fit in %llu bytes", "childrencache_init_from_msgpack",
                  numPids, static_cast<unsigned long long>(availableBytes));
        return status::kNoScan;
    }
    uint64_t buckets = numPids < 5 ? 5 : static_cast<uint64_t>(numPids * 1.2);
    if (buckets > UINT32_MAX) buckets = UINT32_MAX;
    int result = hash_alloc(holder, static_cast<uint32_t>(buckets));
    if (result != 0) return result;
    log_info("%s: numPids=%u, num_buckets=%u", "childrencache_init_from_msgpack", numPids,
             static_cast<unsigned>(buckets));

    // The scratch array grows only as items actually arrive, so a hostile count costs no more
    // memory than the file's own bytes.
    int64_t* scratch = nullptr;
    size_t scratchCapacity = 0;
    for (uint32_t p = 0; p < numPids && result == 0; ++p) {
        int64_t pid = 0;
        uint32_t n = 0;
        if (!reader->readInt64(&pid) || !reader->readUInt32(&n) || n > INT32_MAX ||
            n > availableBytes / kMinChildBytes) {
            result = status::kNoScan;
            break;
        }
        if (n == 0) continue;
        for (uint32_t i = 0; i < n; ++i) {
            if (i == scratchCapacity) {
                size_t grown = scratchCapacity == 0 ? kChildrenCacheGrowth : scratchCapacity * 2;
                if (grown > n) grown = n;
                void* larger = std::realloc(scratch, sizeof(int64_t) * grown);
                if (!larger) {
                    result = status::kNoMemory;
                    break;
                }
                scratch = static_cast<int64_t*>(larger);
                scratchCapacity = grown;
            }
            if (!reader->readInt64(&scratch[i])) {
                result = status::kNoScan;
                break;
            }
        }
        if (result != 0) break;
        childrencache_entry* entry = hash_find(holder, pid, true);  // step childrencache_set
        result = entry ? storeChildren(entry, scratch, n) : status::kNoMemory;
    }
    std::free(scratch);
    // A cache that failed half-way would answer wrong lists; the caller rebuilds it instead.
    if (result != 0) childrencache_clear(holder);
    return result;
}

int childrencache_load(childrencache* holder, storage* s, const char* name) {
    if (!holder) return status::kBadArgument;
    std::shared_ptr<NV::ByteStreamFile> stream = storage_open_stream(s, name, NV::ByteStream::kModeRead);
    if (!stream) return status::kFailed;
    uint32_t numPids = 0;
    if (!stream->read32(&numPids)) return status::kCopyShortRead;
    const uint64_t length = stream->length();
    const uint64_t available = length > 4 ? length - 4 : 0;
    NV::MsgPack reader(stream);
    return childrencache_init_from_msgpack(holder, numPids, &reader, available);
}

int childrencache_save(childrencache* holder, storage* s, const char* name) {
    if (!holder) return status::kNoScan;
    if (!holder->table) return status::kOk;
    std::shared_ptr<NV::ByteStreamFile> stream = storage_open_stream(s, name, NV::ByteStream::kModeWrite);
    if (!stream) return status::kFolderFailed;
    NV::MsgPack writer(stream);
    if (!stream->write32(0)) return status::kWriteFailed;
    uint32_t written = 0;
    const childrencache_table* table = holder->table;
    for (uint32_t b = 0; b < table->bucketCount; ++b) {
        for (const childrencache_entry* entry = &table->heads[b]; entry; entry = entry->next) {
            const uint32_t n = entry->children ? static_cast<uint32_t>(entry->count) : 0;
            if (!writeEntry(writer, entry->pid, entry->children, n)) return status::kWriteFailed;
            ++written;
        }
    }
    if (!stream->close()) return status::kWriteFailed;
    writeHeaderCount(s, name, written);
    return status::kOk;
}

int childrencachefile_create(childrencachefile* file, storage* s, const char* name) {
    if (!file || !name) return status::kNoScan;
    std::shared_ptr<NV::ByteStreamFile> stream = storage_open_stream(s, name, NV::ByteStream::kModeWrite);
    if (!stream) return status::kFolderFailed;
    NV::MsgPack* writer = new (std::nothrow) NV::MsgPack(stream);
    char* nameCopy = strdup(name);
    if (!writer || !nameCopy) {
        delete writer;
        std::free(nameCopy);
        return status::kFailed;
    }
    if (!stream->write32(0)) {
        delete writer;
        std::free(nameCopy);
        return status::kWriteFailed;
    }
    file->stream = stream;
    file->writer = writer;
    file->entriesWritten = 0;
    file->folder = s;
    file->name = nameCopy;
    return status::kOk;
}

int childrencachefile_add(childrencachefile* file, int64_t pid, const int64_t* children, unsigned n) {
    if (!file || !file->writer || (n != 0 && !children)) return status::kNoScan;
    if (!writeEntry(*file->writer, pid, children, n)) return status::kWriteFailed;
    ++file->entriesWritten;
    return status::kOk;
}

void childrencachefile_destroy(childrencachefile* file) {
    if (!file) return;
    delete file->writer;
    file->writer = nullptr;
    file->stream.reset();  // closes the file before its header is rewritten
    if (file->entriesWritten > 0 && file->name) {
        writeHeaderCount(file->folder, file->name, static_cast<uint32_t>(file->entriesWritten));
    }
    std::free(file->name);
    file->name = nullptr;
    file->entriesWritten = 0;
    file->folder = nullptr;
}
