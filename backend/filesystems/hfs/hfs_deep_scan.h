#pragma once
// The HFS module's part in a deep scan.
//
// When a deep scan attaches the modules (scan begin) the module makes its own HFS context
// for the scan and runs a quick scan over the medium with the catalog writer silenced: it
// only notes where the catalog nodes of an intact volume lie ("rqs", 16-byte records
// {position, node size}, sorted by position) and records the volume's layout as a clue.
// Before matching (prepare) the match work files are created afresh. While matching the
// block matcher (hfs_block_matcher.h) turns volume headers and B-tree nodes into spans;
// in the parse phase every span of a catalog, extents or attributes node is read back
// and parsed into the context's catalog (parse); at the end of the parse phase the
// volume's top folder is written and the block-size histograms analysed (end parsing).
// The context's own post-processing then builds the tree, and the scan-finished hook
// infers the allocation-block layout (abl_inference.h), so that a volume whose headers
// are gone is still read with the layout the scan inferred.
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
