#pragma once
// Finding an HFS or HFS+ volume on a medium, naming it, and the quick scan that reads its
// catalog into the scanner's catalog store.
//
// The probe at partition starts (hfs_ncc_check) looks for a volume header 1024 bytes into
// every partition (or the medium) and locates its catalog at once. When it finds nothing
// usable, the header search slides a window over the first blocks of the medium, of an
// Apple partition, and over the ends of both, where the alternate header of a volume whose
// primary header is lost still lies, and keeps the best-scoring header (hfs_scores.h).
// Every search is bounded by the medium's size and by hfs_qs_blocks, and polls the cancel
// request at each 512-byte step.
//
// The quick scan reads the catalog B-tree node by node in physical order (a damaged index
// hides no leaf), then the extents-overflow tree; post-processing builds the tree. A node
// that cannot be read is reported (fs_report_unreadable); an HFS+ node whose read fails is
// read again a sector at a time and lists the records of the sectors that were read.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_scores.h"

struct HfsFsContext;
struct HfsHeaderRecord;
struct HfsNodeGaps;

// The block at 1024 is a plausible HFS+ volume header or HFS master directory block
// (sets the subtype: 1 HFS, 2 HFS+).
bool hfs_apt_fs(HfsFsContext* ctx);
// The probe finds at least one volume.
bool hfs_verify(HfsFsContext* ctx);
// 0 when the probe found a volume, -1 when none, -7 without media, or the media status.
int hfs_ncc_check(HfsFsContext* ctx);
// Records the volume whose primary header or master directory block lies 1024 bytes into the
// partition at partitionStart as probe volume index; where the drive fails that block, the
// alternate 1024 bytes before the partition's end (of partitionSize bytes, 0 when unknown)
// serves. 0 when a volume was recorded, -1 otherwise.
int ncc_check_volume(HfsFsContext* ctx, int64_t partitionStart, int index, int64_t partitionSize = 0);

// A search of [start, end) is a progress step of its own; with searched, it is part of a
// step the caller pushed for several searches: its position counts on from *searched, which
// grows by the bytes this search looked at.
int hfs_scan_headers(HfsFsContext* ctx, int64_t start, int64_t end, int32_t window, int64_t* searched = nullptr);
int hfs_find_header_candidates(HfsFsContext* ctx, int64_t start, int64_t length, int32_t window,
                               HfsHeaderRecord* hfsp, HfsHeaderRecord* hfs, int64_t* searched = nullptr);
int hfs_find_volume_headers(HfsFsContext* ctx);

// The catalog of the volume whose header (HFS+) or master directory block (HFS) lies at
// position: 0 with its extents, its B-tree header and catpos set, or -1.
int hfsp_vh_via_cat_bti(HfsFsContext* ctx, int64_t position, std::vector<HfsExtent>* extents, BTI* bti,
                        int alternate);
int hfss_vh_via_cat_bti(HfsFsContext* ctx, int64_t position, std::vector<HfsExtent>* extents, BTI* bti,
                        int alternate);

int hfsp_volume_name_from_catalog(HfsFsContext* ctx, int64_t position, char* name, size_t size);
// The volume's name in UTF-8 ("" when none): 0, or a negative status.
int hfs_name_from_volume(HfsFsContext* ctx, char* name, size_t size);

int hfs_quick_scan(HfsFsContext* ctx);
// The volume as a loss line names it: "/" and its top folder's name, quoted.
std::string hfs_volume_in_line(HfsFsContext* ctx);
// Parses the HFS+ catalog node of nodeSize bytes in the scan state's node buffer, read at
// position with the gaps hfs_read_node left (none when it was read whole). A node read with
// gaps lists the records that lie wholly in the sectors read and is reported once per scan
// (fs_report_unreadable, naming it by what, with the records it cost). The parser's status.
int hfsp_parse_catalog_node(HfsFsContext* ctx, const std::string& what, int64_t position, int32_t nodeSize,
                            HfsNodeGaps* gaps);
int hfsp_quick_cat_scan(HfsFsContext* ctx, int64_t position, int alternate);
int hfss_quick_cat_scan(HfsFsContext* ctx, int64_t position, int alternate);
