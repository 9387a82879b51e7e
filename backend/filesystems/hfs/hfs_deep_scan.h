#pragma once
// The HFS module's part in a deep scan.
//
// When a deep scan attaches the modules (scan begin) the module makes its own HFS context
// for the scan and runs a quick scan over the medium with the catalog writer silenced: it
// only notes where the catalog nodes of an intact volume lie ("rqs", 16-byte records
// {position, node size, node code, leaf}, sorted by position), reports the nodes it cannot read,
// and records the volume's layout as a clue.
// Before matching (prepare) the match work files are created afresh. While matching the
// block matcher (hfs_block_matcher.h) turns volume headers and B-tree nodes into spans;
// in the parse phase every span of a catalog, extents or attributes node is read back
// and parsed into the context's catalog (parse); at the end of the parse phase the
// volume's top folder is written and the block-size histograms analysed (end parsing).
// Before that the catalog nodes the quick scan noted that no span brought are read and
// parsed on their own (a failed read of the scan was matched as zeros and hid them), so a
// deep scan lists at least what the quick scan lists.
// The context's own post-processing then builds the tree, and the scan-finished hook
// infers the allocation-block layout (abl_inference.h), so that a volume whose headers
// are gone is still read with the layout the scan inferred.
//
// Several volumes on one medium (an Apple-partitioned disk with an HFS+ and an HFS volume,
// say) number their folders and files from the same small ids. So that their records never
// meet in one tree, the parse phase notes every volume by its header (a header inside a
// volume of its own kind already noted is that volume's alternate) and tags the ids of each
// node's records with the volume that holds the node: bits 27-30 of a catalog id carry the
// volume's number in the scan's list (0 for the first volume and for nodes outside every
// noted volume, so a medium of one volume reads as before). A tagged volume's root folder
// stands beside the first one's at the top of the tree. The list is kept in the work file
// "deep_volumes", and each item's data is read with the layout of the volume its node lay in.
//
// The module on the bridge (tl::FileModuleHfs, hfs_module.h) runs these hooks with its
// record; the block matcher, the pairing and the inference have theirs in their own units.
#include <cstdint>

struct FilModule;
struct Media;
struct span;

// The module's hooks (each 0 unless stated).
int hfs_prepare(FilModule* module);
int hfs_scan_begin(FilModule* module);
// Parses the current span (read from media): -1 for a null module, -7 without media, the
// seek or read status, or the node parser's.
int hfs_parse_span(FilModule* module, Media* media, span* current);
int hfs_end_parsing(FilModule* module, int aborted);

struct HfsFsContext;
struct HfsDeepVolume;

constexpr int kHfsDeepTagShift = 27;
constexpr int kHfsDeepVolumesMax = 16;
// A catalog id of the node being parsed, tagged with its volume (1 and 0, the root's parent
// and none, stay as they are). Ids of 2^27 and more are left as they are.
uint32_t hfs_deep_tag(const HfsFsContext* ctx, uint32_t id);
// The number of an iNode file, a "dir_" folder or a link to one, with the volume of the node
// being parsed in its upper 32 bits (none outside a deep scan): two volumes of one scan may
// use the same numbers, and a link must find its own volume's file. The lower half is the
// number as the volume stores it.
int64_t hfs_deep_tag_link(const HfsFsContext* ctx, uint32_t number);
// The id without its volume tag.
inline int64_t hfs_deep_untag(int64_t id) {
  return id >= 0 && id < (int64_t{1} << 31) ? id & ((int64_t{1} << kHfsDeepTagShift) - 1) : id;
}
// Notes the volume whose header (HFS+ volume header or HFS master directory block, 512
// bytes) lies at position; a header inside a noted volume of its kind is not a new one.
void hfs_deep_note_header(HfsFsContext* ctx, const uint8_t* header, int64_t position, bool hfsPlus);
// Writes the noted volumes into the work file (the end of the parse phase does).
void hfs_deep_save_volumes(HfsFsContext* ctx);
// The noted volume that holds position (the last one to start before it), or null. The
// list is read back from its work file when the scan was loaded.
const HfsDeepVolume* hfs_deep_volume_at(HfsFsContext* ctx, int64_t position);
// The layout an item's data is read with: the user's own layout when one was typed in, else
// that of the noted volume its node lay in, else the context's selected layout
// (hfs_current_layout). end: past the last byte the item's
// data may take (its volume's end, else the largest offset). 0, or -1 without a layout.
int hfs_item_layout(HfsFsContext* ctx, const uint8_t* key, int32_t* blockSize, int64_t* offset, int64_t* end);
