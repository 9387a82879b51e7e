#pragma once
// Finding the layout of a broken RAID from its member drives by trial.
//
// For every order of the members, striped sets with every stripe size the RAID window
// offers and one concatenated set are built over them under the name "auto", each is
// quick-scanned in the workspace, and the candidates on which the scan found file-system
// entries are kept with the number it found. The candidates are then ranked best first by
// the evidence of their file-system metadata read through the set (raid_layout_evidence.h):
// the number of entries a scan lists is no measure, since a wrong layout that keeps the
// volume's first stripe can list more of them than the right one. Only where that evidence
// is equal does the smaller stripe go first (a concatenated set counting as the largest),
// and only where no file system gave any evidence, or between member orders of one stripe
// size that it cannot tell apart, do the files found decide. Those that the evidence cannot
// tell from the first are marked as tying with it: their order is a guess, which the
// windows and the driver say. Every trial
// set and its media live only for their try: afterwards no "auto" set is registered, no
// trial media is listed and no trial scan is left in a slot. The members are only read.
//
// Runs on the engine's worker thread (it drives start_scan, scan_driver.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/engine/raid_layout_evidence.h"

struct Media;
struct RaidSet;
struct storage;

namespace TL {

struct RaidCandidate {
  int32_t type = 0;                // 1 striped, 2 concatenated
  std::vector<Media*> members;     // in set order
  int64_t filesFound = 0;          // always above 0
  int32_t stripeSize = 0;          // 0 for a concatenated set
  RaidLayoutEvidence evidence;     // what the set's metadata says of the layout
  bool tie = false;                // the evidence cannot tell it from the first (nor the first from it)
};

// Stripe sizes tried, in this order: those the RAID window offers.
inline constexpr int32_t kRaidAutodetectStripeSizes[] = {512,   1024,  2048,  4096,   8192,
                                                         16384, 32768, 65536, 131072, 262144};

// True when a is the better layout (the order run ranks its candidates in).
bool raid_candidate_better(const RaidCandidate& a, const RaidCandidate& b);
// Marks the candidates, ranked best first, that the evidence cannot tell from the first
// one (the first too, when any).
void raid_mark_ties(std::vector<RaidCandidate>& ranked);
// One member of a set as a layout judgement reads it: its size in bytes and a reader of its
// bytes (RaidReadAt over the member alone).
struct RaidMemberReader {
  int64_t size = 0;
  RaidReadAt read;
};

// The layouts other than the one given (type 1 striped with stripe bytes, 2 concatenated;
// members in the order given) through which the members read at least as well as through it,
// by the evidence of their metadata: every stripe size the RAID window offers, the
// concatenation, and, for up to four members, the other member orders at the layout given.
// Named for the user: "stripe 32768", "the concatenation", "the members in the order 2,1"
// (numbers of the members as given). Empty when the given layout reads best of all, when a
// striped layout has no stripe size, or when a member has no reader: nothing else then
// explains the volume as well, and the layout is no guess.
std::vector<std::string> raid_rival_layouts(const std::vector<RaidMemberReader>& members, int32_t type,
                                            int32_t stripe);

// raid_rival_layouts for a registered set, read through its members' media as the set
// orders them; empty for a set that is not striped or concatenated.
std::vector<std::string> raid_rival_layouts_of(const RaidSet& set);

// The name trial sets are registered under.
inline constexpr const char* kRaidAutodetectName = "auto";

class RaidAutodetect {
public:
  using Progress = std::function<void(int32_t current, int32_t total)>;

  // 0 when every order was tried (the candidates then stand best first), -5 when
  // cancelled, -15 with fewer than two members or no workspace. The progress callable (may
  // be empty) hears (order number, n!) before each order.
  int run(const std::vector<Media*>& members, storage* workspace, const Progress& progress);
  void try_stripe(const std::vector<Media*>& order);
  void try_concat(const std::vector<Media*>& order);
  // The number of nodes a quick scan of the set found; 0 when it found none or failed. The
  // evidence of the set's metadata goes to *evidence.
  int64_t try_raid_scan(std::shared_ptr<RaidSet> set, RaidLayoutEvidence* evidence);

  const std::vector<RaidCandidate>& candidates() const { return candidates_; }

private:
  storage* workspace_ = nullptr;
  int32_t current_ = 0;
  std::vector<RaidCandidate> candidates_;
};

}  // namespace TL
