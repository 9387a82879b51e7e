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

// Scan driver and deep scan.
constexpr int kScanRetainMedia = 700;      // the scan's medium could not be retained
constexpr int kScanWorkspaceWrite = 307;   // a write in the scan folder failed while matching
constexpr int kDeepScanBlocksUnread = 717;  // a read of the medium failed: its blocks went to the modules as zeros
constexpr int kPartitionMapUnreadable = 741;  // the sector of the medium's partition map could not be read
constexpr int kImageMapUnreadable = 742;  // a disk image's own map (a grain table, a block map) could not be read
constexpr int kCbrSpanWrite = 593;         // writing a span record failed
constexpr int kCbrParseWrite = 423;        // a write in the scan folder failed while parsing spans
constexpr int kCbrCatalogSpans = 171;      // the catalog build could not open "spans"
constexpr int kCbrCatalogCancelled = 173;  // the catalog build was cancelled

// HFS scanner: record files and the block cache.
constexpr int kBcAllPinned = 37;           // a miss found all four ways of its set pinned
constexpr int kBcWriteBackSeek = 38;       // seeking to write a block back
constexpr int kBcWriteBack = 39;           // writing a block (or buffered records) back
constexpr int kBcAllPinned2 = 40;          // recorded with 37 when all ways are pinned
constexpr int kBcEvictWrite = 41;          // writing back an evicted block
constexpr int kBcReadBlock = 42;           // reading a block
constexpr int kBcFlush = 44;               // writing back dirty blocks at close
constexpr int kBcOpen = 45;                // opening the cached file
constexpr int kBcGetFailed = 47;           // a lookup failed (with 37, 41 or 42)
constexpr int kBcPartialRecord = 540;      // the file is not a whole number of records
constexpr int kBcPointerIndex = 654;       // a pointer outside the buffer (record index)
constexpr int kBcPointerDirty = 655;       // a pointer outside the buffer (mark dirty)
constexpr int kBcClosed = 656;             // a lookup in a closed cache or a negative record
constexpr int kBcAlloc = 660;              // allocating a cache
constexpr int kBcPathAlloc = 661;          // copying a cache's path
constexpr int kSortFanIn = 622;            // a sort buffer too small for two inputs
constexpr int kSortShortRead = 682;        // a short read while forming runs

// HFS catalog store.
constexpr int kCatNameSeek = 30;           // seeking to a name
constexpr int kCatNameRead = 31;           // reading a name
constexpr int kCatBlockLoad = 62;          // loading a key block
constexpr int kCatBlockSlot = 63;          // a bad pin slot for a key block
constexpr int kCatNoIndex = 64;            // a key-block lookup without a key index
constexpr int kCatOpenSideFiles = 65;      // opening the side files (with errno)
constexpr int kCatOpenAppend = 66;         // opening the files for appending (with errno)
constexpr int kCatOpenCreate = 67;         // creating the files (with errno)
constexpr int kCatNullKey = 86;            // the keynum of a null key
constexpr int kCatWriteName = 87;          // appending a name (with errno)
constexpr int kCatWriteExtra = 88;         // appending an extra record
constexpr int kCatWriteKey = 89;           // appending a key
constexpr int kCatChildrenUnsorted = 145;  // children asked of keys not sorted by parent
constexpr int kCatExtentsIndexAlloc = 151; // allocating the extents index
constexpr int kCatExtentsSort = 152;       // sorting the extents
constexpr int kCatSortMode = 153;          // the catalog sort could not open its files
constexpr int kCatKeyIndexAlloc = 154;     // allocating the key index
constexpr int kCatSort = 155;              // sorting the keys
constexpr int kCatExtraSeek = 156;         // seeking to an extra record
constexpr int kCatExtraRead = 157;         // reading an extra record
constexpr int kCatIdUnsorted = 158;        // an id lookup in keys not sorted by id
constexpr int kCatIdBlock = 159;           // the block of an id lookup
constexpr int kCatPidBlock = 160;          // the block of a parent-id lookup
constexpr int kCatBadKeynum = 161;         // keynum -1
constexpr int kCatWriteExtent = 167;       // appending an overflow extent
constexpr int kCatInfoKey = 258;           // node info: no key
constexpr int kCatInfoExtra = 259;         // node info: no extra record
constexpr int kCatInfoName = 260;          // node info: no name
constexpr int kCatCacheKey = 271;          // building the caches: a key is missing
constexpr int kCatCacheChildren = 272;     // building the caches: children can't be read
constexpr int kCatMatchWrite = 373;        // writing a matching-name record (with errno)
constexpr int kCatMatchRsrcWrite = 476;    // writing a resource-fork record (with errno)
constexpr int kCatRecursion = 513;         // the tree is deeper than the recursion limit
constexpr int kCatUnknownMode = 568;       // an unknown access mode
constexpr int kCatOpenKeysUpdate = 617;    // opening "keys" for updating (with errno)
constexpr int kCatPidUnsorted = 642;       // a parent-id lookup in keys not sorted by parent
constexpr int kCatLinkLoop = 675;          // a folder link that loops

// HFS post-processing.
constexpr int kHfsInitialOpenKeys = 98;    // opening "keys" for the initial pass
constexpr int kHfsInitialOpenTemp = 99;    // creating the initial pass's output
constexpr int kHfsInitialCancelled = 100;  // the initial pass was cancelled
constexpr int kHfsInitialReplace = 101;    // replacing "keys" after the initial pass
constexpr int kHfsPurgeUnsorted = 103;     // purging duplicates of keys not sorted by id
constexpr int kHfsPurgeTemp = 104;         // creating the purge's output
constexpr int kHfsPurgeCancelled = 105;    // the purge was cancelled
constexpr int kHfsPurgeName = 106;         // reading a name while purging
constexpr int kHfsPurgeExtra = 107;        // reading an extra record while purging
constexpr int kHfsPurgeWrite = 108;        // writing a kept key
constexpr int kHfsPurgeReplace = 109;      // replacing "keys" after the purge
constexpr int kHfsRenumberUnsorted = 110;  // renumbering keys not sorted by id
constexpr int kHfsRenumberCancelled = 111; // renumbering was cancelled
constexpr int kHfsOrphansUnsorted = 113;   // finding orphans in keys not sorted by id
constexpr int kHfsOrphansCreate = 114;     // creating "orphans"
constexpr int kHfsOrphansWrite = 115;      // writing an orphan
constexpr int kHfsOrphansCancelled = 116;  // the orphan search was cancelled
constexpr int kHfsOrphansSort = 117;       // sorting "orphans"
constexpr int kHfsOrphansFolder = 118;     // writing the Orphans Folder's key
constexpr int kHfsOrphansPlaceCancelled = 119;  // placing orphans was cancelled
constexpr int kHfsOrphansRead = 120;       // reading an orphan
constexpr int kHfsOrphansReadNext = 121;   // reading the next orphan
constexpr int kHfsOrphansGroup = 122;      // writing a group folder
constexpr int kHfsOrphansShared = 123;     // writing a shared folder
constexpr int kHfsNewdirsAppend = 124;     // opening the catalog to add folders
constexpr int kHfsNewdirsOpen = 125;       // opening "newdirs"
constexpr int kHfsNewdirsRead = 126;       // reading "newdirs"
constexpr int kHfsNewdirsName = 127;       // writing a new folder's name
constexpr int kHfsNewdirsKey = 128;        // writing a new folder's key
constexpr int kHfsNewdirsExtra = 129;      // writing a new folder's extra record
constexpr int kHfsThreadNameSeek = 429;    // seeking to a thread name
constexpr int kHfsThreadNameRead = 430;    // reading a thread name
constexpr int kHfsThreadSort = 447;        // sorting "thread"
constexpr int kHfsThrnewWrite = 451;       // writing a rescued thread record
constexpr int kHfsThrnewSort = 452;        // sorting "thrnew"
constexpr int kHfsThreadDedupOpen = 453;   // opening the thread files for de-duplication
constexpr int kHfsThreadDedupWrite = 454;  // writing de-duplicated thread records
constexpr int kHfsRenumberSynthetic = 467; // two synthetic items share an id
constexpr int kHfsThrnewRewrite = 470;     // rewriting "thrnew"
constexpr int kHfsThreadDirsAppend = 471;  // opening the catalog for thread folders (errno)
constexpr int kHfsThreadDirsOrphans = 472; // opening "orphans" for thread folders
constexpr int kHfsWorkMode = 569;          // an unknown work mode
constexpr int kHfsLinksOpen = 625;         // opening the catalog for link conversion
constexpr int kHfsLinksPlainKey = 705;     // a plain item under a link is missing
constexpr int kHfsLinksLinkKey = 707;      // a directory link's key is missing

// Selection walks of a catalog.
constexpr int kSelectionUpwardChildren = 245;    // listing a parent's children going up failed
constexpr int kSelectionDownwardChildren = 272;  // listing a folder's children going down failed
constexpr int kSelectionRecursionLimit = 513;    // the walk went deeper than the depth limit
constexpr int kSelectionPathUnterminated = 627;  // an ancestor path ends without its end entry

// Recovery of marked files into the destination.
constexpr int kRecErrListChildren = 246;   // listing a folder's children failed
constexpr int kRecErrSelection = 247;      // reading a node's selection failed
constexpr int kRecErrFolderInfo = 248;     // reading a folder's record failed
constexpr int kRecErrMkdir = 250;          // creating a destination folder failed (with errno)
constexpr int kRecErrFileInfo = 252;       // reading a file's record failed
constexpr int kRecErrCopyFork = 253;       // copying a fork or closing the file failed (with errno when set)
constexpr int kRecErrCreateFile = 368;     // creating a destination file failed (with errno)
constexpr int kRecErrTooDeep = 512;        // folders nested deeper than the depth limit
constexpr int kRecErrStorageName = 611;    // the file system gave no storage name for a node
constexpr int kRecErrMoveAside = 625;      // moving a file aside for a folder failed (with errno)
constexpr int kRecErrMkdirAfterMove = 626; // creating the folder after the move failed (with errno)
constexpr int kRecErrLeftMarked = 716;     // a recovery ended with marked items it neither wrote nor reported

// The HFS scanner: parsing catalog and extents nodes.
constexpr int kHfsWriteHfsFolder = 275;    // writing an HFS folder item
constexpr int kHfsWriteHfspFolder = 276;   // writing an HFS+ folder item
constexpr int kHfsWriteHfsFile = 277;      // writing an HFS file item
constexpr int kHfsWriteHfspFile = 278;     // writing an HFS+ file item
constexpr int kHfsThreadNameWrite = 427;   // appending a thread's name to "tnames"
constexpr int kHfsThreadWrite = 428;       // appending a thread record to "thread"

// The HFS scanner: extents and fork copies.
constexpr int kHfsForkReadError = 197;     // a chunk of a fork could not be read
constexpr int kHfsForkWriteError = 198;    // the destination refused a chunk (with errno)
constexpr int kHfsForkMissing = 199;       // a fork's extents end before its size
constexpr int kHfsForkBadStart = 465;      // a fork's extent starts outside the medium
constexpr int kHfsForkBeyondMedia = 466;   // a fork runs past the end of the medium
constexpr int kHfsExtentsFork = 602;       // extent list of a fork other than data or resource
constexpr int kHfsExtentsLayout = 603;     // extent list without a usable block layout
constexpr int kHfsExtentsKey = 604;        // extent list of a missing item
constexpr int kHfsExtentsExtra = 605;      // extent list of an item without its extra record

// The HFS scanner: finding the volume and its catalog.
constexpr int kHfsSearchBuffer = 273;      // the header search's window could not be made
constexpr int kHfsSearchRead = 274;        // the header search's first read failed
constexpr int kHfsNameBuffer = 280;        // the volume name's buffer could not be made
constexpr int kHfsSearchFailed = 312;      // the header search failed
constexpr int kHfsNameSearch = 332;        // no structures to name the volume by
constexpr int kHfsNameNone = 333;          // no volume name found
constexpr int kHfspVhSeek = 334;           // seeking to an HFS+ volume header
constexpr int kHfspVhRead = 335;           // reading an HFS+ volume header
constexpr int kHfspVhScore = 336;          // an HFS+ volume header that does not score
constexpr int kHfsNameExtents = 337;       // the volume name's extent list
constexpr int kHfspCatOverflow = 338;      // the catalog's overflow extents could not be read
constexpr int kHfspCatSeek = 339;          // seeking to the HFS+ catalog header node
constexpr int kHfspCatRead = 340;          // reading the HFS+ catalog header node
constexpr int kHfspCatBti = 341;           // the HFS+ catalog header node does not score
constexpr int kHfspCatNodeSize = 342;      // an HFS+ catalog node size below 4096
constexpr int kHfspQuickLocate = 343;      // the HFS+ catalog could not be located
constexpr int kHfsNameLeafOffset = 344;    // the first leaf lies outside the catalog's extents
constexpr int kHfsNameCatalog = 345;       // the catalog of the volume to name
constexpr int kHfsNameSeek = 346;          // seeking to the first leaf
constexpr int kHfsNameRead = 347;          // reading the first leaf
constexpr int kHfsNameNoRecords = 348;     // the first leaf holds no records
constexpr int kHfsNameParent = 349;        // the first record is not the root folder's thread
constexpr int kHfsNameEmpty = 350;         // a catalog without nodes
constexpr int kHfsNameConvert = 351;       // the volume name could not be converted
constexpr int kHfsNameKeyLength = 352;     // the first record's key length is implausible
constexpr int kHfsNameRecordOffset = 469;  // the first record's offset is implausible
constexpr int kHfsMdbSeek = 374;           // seeking to an HFS master directory block
constexpr int kHfsMdbRead = 375;           // reading an HFS master directory block
constexpr int kHfsMdbScore = 376;          // an HFS master directory block that does not score
constexpr int kHfsCatSeek = 377;           // seeking to the HFS catalog header node
constexpr int kHfsCatRead = 378;           // reading the HFS catalog header node
constexpr int kHfsCatBti = 379;            // the HFS catalog header node does not score
constexpr int kHfsCatNodeSize = 380;       // an HFS catalog node size other than 512

// The HFS scanner: the quick scan.
constexpr int kHfspNodeLocate = 321;       // an HFS+ catalog node outside the catalog's extents
constexpr int kHfspNodeSeek = 322;         // seeking to an HFS+ catalog node
constexpr int kHfspNodeRead = 323;         // reading an HFS+ catalog node
constexpr int kHfspQuickExtents = 381;     // the HFS+ catalog's extent list
constexpr int kHfsQuickExtents = 409;      // the HFS catalog's extent list
constexpr int kHfsQuickLocate = 410;       // the HFS catalog could not be located
constexpr int kHfsNodeLocate = 461;        // an HFS catalog node outside the catalog's extents
constexpr int kHfsNodeSeek = 462;          // seeking to an HFS catalog node
constexpr int kHfsNodeRead = 463;          // reading an HFS catalog node
constexpr int kHfsTopFolder = 573;         // writing the catalog's top folder

// The HFS scanner: walks and recovery of its items.
constexpr int kHfsWalkUnsorted = 222;      // recovering from keys not in their final order
constexpr int kHfsRecoverFolderExtra = 249;  // reading a folder's extra record
constexpr int kHfsRecoverFileName = 251;   // reading a file's name
constexpr int kHfsWalkAfterChildren = 354; // a folder's key is gone after its children
constexpr int kHfsEnterFolderName = 355;   // reading the name of a folder passed through
constexpr int kHfsEnterFolderKey = 356;    // a folder passed through without its record
constexpr int kHfsRecoverSymlink = 646;    // a symbolic link could not be made (with errno)
constexpr int kHfsRecoverLinkTarget = 701; // a hard link's target is missing
constexpr int kHfsRecoverLinkFolder = 702; // a hard link's target is a folder

// HFS allocation-block layout: volume-header pairing and correlation.
constexpr int kHfsVhSortFailed = 223;      // sorting a file of volume headers failed
constexpr int kHfsVhSortEmpty = 228;       // a file of volume headers to sort held none
constexpr int kHfsVhConfirmSort = 229;     // sorting headers by a B-tree file's location
constexpr int kHfsVhConfirmCatalog = 230;  // confirming headers by catalog header nodes
constexpr int kHfsVhConfirmExtents = 231;  // confirming headers by extents header nodes
constexpr int kHfsVhSortByScore = 232;     // sorting headers by score
constexpr int kHfsVhSortByAlternate = 233; // sorting headers by their alternate's position
constexpr int kHfsVhSortByPosition = 234;  // sorting headers by position
constexpr int kHfsVhPairMerge = 235;       // the merge that pairs headers failed
constexpr int kHfsVhPairsCreate = 236;     // creating the pairs file
constexpr int kHfsVhPairsWrite = 237;      // writing a pair
constexpr int kHfsResetWorkFiles = 574;    // creating the catalog files when matching starts
constexpr int kAblSortWorkFile = 384;      // sorting a correlation work file
constexpr int kAblMatchLengths = 455;      // the merge that pairs equal lengths failed

// HFS allocation file: copying a volume's allocation bitmap into "alloc".
constexpr int kHfspAllocExtentsList = 313; // creating the allocation file's extents list
constexpr int kHfspAllocSeekHeader = 358;  // seeking to the volume header
constexpr int kHfspAllocReadHeader = 359;  // reading the volume header
constexpr int kHfspAllocBadHeader = 360;   // the volume header does not score as one
constexpr int kHfspAllocMapBlock = 362;    // a bitmap block lies outside the allocation file's extents
constexpr int kHfspAllocSeekBlock = 363;   // seeking to a bitmap block
constexpr int kHfspAllocReadBlock = 364;   // reading a bitmap block
constexpr int kHfspAllocWriteBlock = 365;  // writing a bitmap block to "alloc"
constexpr int kHfspAllocNotTrusted = 389;  // the volume check failed: the bitmap can't be trusted
constexpr int kHfspAllocNoHeader = 390;    // no HFS+ volume header
constexpr int kHfspAllocExtentsRoom = 393; // reserving room for the extents
constexpr int kHfsAllocNotTrusted = 415;   // the volume check failed (HFS)
constexpr int kHfsAllocNoHeader = 416;     // no HFS master directory block
constexpr int kHfsAllocSeekMdb = 417;      // seeking to the master directory block
constexpr int kHfsAllocReadMdb = 418;      // reading the master directory block
constexpr int kHfsAllocBadMdb = 419;       // the block does not score as a master directory block
constexpr int kHfsAllocReadBitmap = 420;   // reading a bitmap sector
constexpr int kHfsAllocWriteBitmap = 421;  // writing a bitmap sector to "alloc"

// HFS+ journal: copying it into the scan folder and reading the copy.
constexpr int kHfsJournalSeek = 687;       // seeking to the journal header
constexpr int kHfsJournalHeaderRead = 688; // reading the journal header
constexpr int kHfsJournalCreateCopy = 689; // creating the copy in the scan folder
constexpr int kHfsJournalGeometry = 690;   // start, end or size outside the journal or medium
constexpr int kHfsJournalCopy = 691;       // copying a wrapped piece
constexpr int kHfsJournalOpenCopy = 693;   // opening the copy as a medium
constexpr int kHfsJournalCopyReader = 694; // making the copy's reader
constexpr int kHfsJournalCopyPiece = 695;  // copying the single piece
constexpr int kHfsJournalRecordSeek = 696; // seeking to a record of the copy
constexpr int kHfsJournalRecordRead = 697; // reading a record of the copy
constexpr int kHfsJournalCatalog = 211;    // the catalog for the journal's items could not be opened
constexpr int kHfsJournalFolder = 212;     // the journal's folder could not be written

// HFS deep scan: the medium could not be positioned at a span.
constexpr int kHfsSpanSeek = 279;

// exFAT scanner: a file's stated size is more than the volume holds; it is listed and
// recovered at what its cluster chain holds.
constexpr int kExfatSizeClamped = 710;

// Catalog-backed scanners: a folder, file or catalog part that could not be read because
// the medium ends before it or a read failed; what it holds is missing from the listing,
// so the scan ends "with some errors" and the log names what went unread.
constexpr int kFatFolderUnreadable = 711;    // a FAT folder's entries (or its cluster chain)
constexpr int kFatChainUnreadable = 712;     // a FAT file's cluster chain, short of its size
constexpr int kExfatFolderUnreadable = 713;  // an exFAT folder's entries
constexpr int kMfsDirectoryUnreadable = 714; // a sector of an MFS volume's file directory
constexpr int kNtfsRecordUnreadable = 715;   // NTFS file records of a volume's MFT
constexpr int kApfsNodeUnreadable = 718;     // a node of an APFS volume's file-system tree
// An exFAT file's or folder's cluster chain that runs through a FAT sector whose read failed:
// it is listed only as far as the chain was read, and the rest of the file is recovered as
// unreadable bytes.
constexpr int kExfatChainUnreadable = 737;
// A structure whose read failed was taken from another copy of it (the second FAT, a backup
// boot sector, the alternate volume header) or found another way: nothing is missing for it,
// but the source failed a read.
constexpr int kUnreadServedOtherwise = 719;
// Bytes of the scanned medium that could not be read and that no structure the scan read
// holds: what they hold is not among what the scan found.
constexpr int kUnreadNamedByNoStructure = 720;
// An HFS+ B-tree whose header node could not be read (the extents-overflow tree): its
// records are not read.
constexpr int kHfspTreeHeaderUnreadable = 721;
constexpr int kApfsSuperblockUnreadable = 722;  // an APFS container's block 0 (a checkpoint's copy served)
constexpr int kApfsContainerCutShort = 723;     // an APFS container's blocks past its medium's end

} // namespace engine_error
