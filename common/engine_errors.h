#pragma once
// Engine error codes: each names one failure site and is recorded in the process-wide error
// list (common/error_list.h), which the scan driver reports when a scan ends. Codes that
// carry a system error are recorded as code + errno * 1000 (add_error_errno). This is the one
// header of engine error codes for the whole system; each code is defined once, here.

namespace engine_error {

// The composed value add_error_errno records for code with the system error err.
constexpr int withErrno(int code, int err) { return code + err * 1000; }

// File handle layer: descriptors.
constexpr int kOpenFailed = 3;             // opening a descriptor failed (xopen)
constexpr int kPositionedWrite = 13;       // a positioned write failed (xpwrite)
constexpr int kSeekToEnd = 15;             // moving a descriptor to its end failed (xlseek)

// File system helpers: checking that a folder is writable (ensure_writable_dir).
constexpr int kDirStat = 24;               // reading the folder's status failed
constexpr int kDirCreate = 25;             // creating the folder failed
constexpr int kDirNotFolder = 26;          // the path exists but is not a folder
constexpr int kDirTestCreate = 27;         // creating the test file failed
constexpr int kDirTestWrite = 28;          // writing the test file failed
constexpr int kDirTestDelete = 29;         // deleting the test file failed

// External merge sort.
constexpr int kMergeReadKey = 36;          // reading a key during a merge

// File system helpers: copying bytes between file records (fp_copy_bytes).
constexpr int kCopyCancelled = 68;         // cancelled by the user
constexpr int kCopyRead = 69;              // reading the source failed
constexpr int kCopyWrite = 70;             // writing the destination failed

// External merge sort.
constexpr int kSortOpenInput = 75;         // opening the input file
constexpr int kSortCreateWork0 = 76;       // creating work file 0
constexpr int kSortCreateWork1 = 77;       // creating work file 1
constexpr int kSortReadKeys = 78;          // reading keys for the initial runs
constexpr int kSortWriteRun = 79;          // writing an initial run
constexpr int kSortCancelledRuns = 80;     // cancelled during run creation
constexpr int kSortOpenMerge0 = 81;        // opening the first merge input
constexpr int kSortOpenMerge1 = 82;        // opening the second merge input
constexpr int kSortCreateMerge0 = 83;      // creating the first merge output
constexpr int kSortCreateMerge1 = 84;      // creating the second merge output
constexpr int kSortCancelledMerge = 85;    // cancelled during a merge pass

// File-module settings tree: property records and source marks.
constexpr int kFmPropAlloc = 308;          // a property could not be allocated in a read
constexpr int kFmPropStoreValueType = 309; // storing the value of a property of an unexpected type
constexpr int kFmPropReadValueType = 310;  // reading the integer value of a non-integer property
constexpr int kFmPropStringCreate = 311;   // the string read could not create its property
constexpr int kFmSourceMarkIndex = 478;    // marking a node with a source index outside 0..511
constexpr int kFmSourceRemoveIndex = 479;  // removing a source index outside 0..511
constexpr int kFmPropStoreDefaultType = 483;  // storing the default of a property of an unexpected type
constexpr int kFmPropReadDefaultType = 484;   // reading the integer default of a non-integer property

// Dynamic arrays.
constexpr int kArrayGrow = 224;            // growing an array's data failed
constexpr int kArrayRecordAlloc = 225;     // allocating an array record failed
constexpr int kArrayInitialData = 226;     // allocating a new array's initial data failed
constexpr int kArrayLoadShortRead = 387;   // a file loaded into an array was read short

// File handle layer: reads and writes (recorded with errno where noted).
constexpr int kDescriptorRead = 480;       // a descriptor read failed (with errno)
constexpr int kCacheRefillRead = 481;      // a cache refill read failed (with errno)
constexpr int kStreamRead = 482;           // a stream read failed (with errno)
constexpr int kCacheFlushWrite = 534;      // writing dirty cache blocks failed (with errno)
constexpr int kGzipReadSystem = 541;       // a gzip read failed with a system error (with errno)
constexpr int kGzipReadZlib = 542;         // a gzip read failed with a zlib error
constexpr int kGzipWriteSystem = 543;      // a gzip write failed with a system error (with errno)
constexpr int kGzipWriteZlib = 544;        // a gzip write failed with a zlib error

// Scan slots.
constexpr int kScanDeleteNoMemory = 545;   // no memory to delete a scan's folder (scx_delete)
constexpr int kFsIndexExhausted = 571;     // every file-system index of a scan is in use
constexpr int kFsIndexBad = 582;           // a file system's own index is outside 1..255 or taken

// File system helpers: a localized path did not fit its 1,024-byte buffer (localize_path).
constexpr int kLocalizedPathTooLong = 550;

// Media records: misuse of the use count (recorded, never fatal).
constexpr int kMediaRetainNull = 554;      // media_retain of a null media
constexpr int kMediaReleaseNull = 555;     // media_release of a null media
constexpr int kMediaReleaseUnretained = 556;  // media_release without an outstanding retain

// Storage folders.
constexpr int kStorageBadName = 560;       // a storage name failed its checks (storage_new)
constexpr int kStorageBadPath = 563;       // a top-level storage path was refused (storage_set_path)

// Extent reader: reading a found file back from its extent list.
constexpr int kExtentSeek = 597;           // seeking to a plain extent failed
constexpr int kExtentRead = 598;           // a read, decode or kind-reader failure
constexpr int kExtentBeyondMedia = 653;    // a plain extent ends beyond the media

// Scan import: the scan file has no usable "ScanInfoList" member (scx_import).
constexpr int kScanImportNoList = 583;

} // namespace engine_error
