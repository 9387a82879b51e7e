#pragma once
// How well a trial RAID layout reads as one file system: the evidence RAID autodetection
// ranks its candidates by.
//
// A wrong layout reads the right bytes up to its first stripe edge that differs from the
// true one and others from there on, so a count of whatever a scan happens to list does not
// tell layouts apart (a wrong set can list more). What does is metadata that says where it
// belongs and is read across many stripe edges: NTFS file records carry their own number
// and an update sequence in every 512 bytes, index blocks their VCN, the MFT mirror and the
// backup boot sector repeat what lies elsewhere; a FAT's entries must point inside the
// volume and agree with its second copy, a folder's first cluster names itself and its
// parent, a file's cluster chain is as long as its size needs, a long name's checksum
// matches its short entry. exFAT's boot region and its backup check themselves, a folder's
// entry sets carry checksums and name the clusters below them, which the allocation bitmap
// must mark and the FAT chain as long as their sizes need. Every APFS object carries its
// checksum, its object id (a physical object's is its own block) and its transaction: the
// checkpoint descriptor area's map blocks and superblock copies name their own places, the
// checkpoint maps and the object maps say where each ephemeral and virtual object lies.
// HFS+ B-tree nodes lie at node-size offsets of their tree's file, the leaves linked in a
// chain from the first to the last, the index nodes naming children of the height below,
// and the alternate volume header repeats the primary at the volume's end. Each such
// structure found where it must be counts for the layout, each that contradicts its place
// against it. Where the metadata of a few small files lies wholly in stripes that several
// layouts share, it cannot tell them apart: a FAT volume's files are then read through
// their chains, and a file whose type says how its bytes must follow one another (a PNG's
// chunk checksums, a JPEG's marked segments) counts for the layout when it reads whole and
// against it when it does not. Volumes are looked for at the set's start and in the partitions of an MBR or
// GPT there.
//
// Everything read is hostile: every field is bounds-checked, lengths and counts are capped,
// trees and chains that loop end, and the work per candidate is bounded
// (kEvidenceReadBudget bytes at most, and the clusters and objects followed).
#include <cstddef>
#include <cstdint>
#include <functional>

namespace TL {

// Reads count bytes at byte pos of the candidate set into buffer: the count read (short at
// the set's end) or negative on failure.
using RaidReadAt = std::function<int(int64_t pos, void* buffer, int32_t count)>;

struct RaidLayoutEvidence {
  int64_t agree = 0;     // structures that read as they must at their place
  int64_t disagree = 0;  // structures that contradict their place
  int64_t score() const { return agree - disagree; }
};

// Bytes one candidate's judgement may read at most.
inline constexpr int64_t kEvidenceReadBudget = 48LL << 20;

// The evidence of a set of size bytes read through read. No evidence (0, 0) when no file
// system it knows is found.
RaidLayoutEvidence raid_layout_evidence(const RaidReadAt& read, int64_t size);

// Whether a file's first size bytes (all of it when whole) read as its type says they must:
// 1 when they do, -1 when they contradict it, 0 for a type it does not know or too little
// to tell.
int raid_content_verdict(const uint8_t* bytes, size_t size, bool whole);

}  // namespace TL
