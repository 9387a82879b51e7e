#pragma once
// Scans saved into one file and loaded back into whichever slots are free.
//
// An exported scan file is a gzip-compressed folder archive (folder_archive.h) with the tag
// "TL3scan". Its first member "ScanInfoList" holds one 672-byte ScanInfo per exported scan
// (scan_context.h); then, per scan, the slot folder's "context" file and every file-system
// folder with everything below it. Member paths are relative to the workspace, so each
// begins with its slot folder name ("Scan.07/context", "Scan.07/HFS.1/cat.db").
//
// Importing renumbers the slot folders into free slots while extracting and loads them
// like scans found at start-up. The file is outside input: a member whose path is not
// inside the slot folder it names (absolute, "..", a component before "Scan.NN", a
// symbolic link already in the workspace) or a slot folder given as a file refuses the
// whole import, and nothing that the import wrote is left behind. So does a file that
// would take the import past the sizes the imported scans' records declare (ScanInfo total
// size); the workspace's free space is checked against those sizes before anything is
// extracted.
//
// C-style: int status codes (common/status.h); runs on the engine's worker thread.
#include <cstdint>

#include "backend/scan_store/node.h"

struct FolderArchive;
struct storage;

// Tag of an exported scan file's header.
inline constexpr const char* kScanFileTag = "TL3scan";
// The member listing the exported scans.
inline constexpr const char* kScanInfoListMember = "ScanInfoList";

// Writes "ScanInfoList" and the members of the scans into a container whose header is
// written. Every used slot when count is 0 or the only reference is {0, 0}; otherwise the
// slots of the given references in their order ({-2, -1}, unused and malformed references
// are skipped). A failing member ends that scan's file systems and keeps the first error;
// the other scans are still written. The first error or 0.
int scx_export(FolderArchive* far, const Keyref* refs, int32_t count);

// The engine's save command: exports the scan of ref into a new gzip container at path
// with the workspace as base, first in count-only mode to learn the size of its files,
// then for real under a progress frame of that total. Failures are logged ("Scan file
// creation of %s failed: %s", "... save ...", "... completion ...") and the partial file
// is deleted. 0 or the failing status.
int scx_save_scan_file(const char* path, storage* workspace, Keyref ref);

// Imports the scans of a container into free slots of the workspace: every scan when refs
// is null or count is 0, else those whose scan reference equals one of refs. *loaded (may
// be null) receives the number of slots loaded. -1 without a usable "ScanInfoList" (engine
// error 583) or when extraction fails (every new slot folder is removed again); -11 when
// fewer slots are free than the file lists scans (nothing is extracted); -3 when the
// workspace has less free space than the scans declare (nothing is extracted); else 0.
// Posts "scans_changed" (not after -11 or -3).
int scx_import(const char* container_path, const Keyref* refs, int32_t count, storage* workspace,
               int32_t* loaded);
