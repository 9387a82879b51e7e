/*
 * Ranks the ways in which member media can be combined into a RAID set, and separately lists the
 * layouts that explain a given set equally well. In the first path, run permutes the members and
 * passes each order to try_stripe and try_concat; these build a set, let try_raid_scan judge and
 * scan it, and append to candidates_, which run finally sorts and marks for ties. workspace_ has
 * to be set by run before a trial can scan. The second path builds no sets: raid_rival_layouts
 * maps set positions to member reads itself and compares scores, while raid_rival_layouts_of
 * supplies it with readers over a registered set's media.
 */
#include "backend/engine/raid_autodetect.h"

#include <algorithm>
#include <climits>
#include <string>

#include "backend/engine/scan_driver.h"
#include "backend/filesystems/file_system.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/virtual_file.h"

namespace TL {

namespace {

// One line per layout tried, so that a ranking can be followed in the log.
void log_layout(const std::vector<Media*>& order, int32_t stripe, int64_t files, const RaidLayoutEvidence& e) {
  // Appended piece by piece: GCC's -Wrestrict misreads a literal prepended to a temporary string.
  std::string members;
  for (const Media* m : order) {
    if (!members.empty()) members += ',';
    members += std::to_string(media_get_id(m));
  }
  std::string kind = "concatenation";
  if (stripe > 0) {
    kind = "stripe ";
    kind += std::to_string(stripe);
  }
  log_info("RAID autodetection: %s over media %s: %lld files, metadata agrees %lld, disagrees %lld",
           kind.c_str(), members.c_str(),
           static_cast<long long>(files), static_cast<long long>(e.agree), static_cast<long long>(e.disagree));
}

}  // namespace

int RaidAutodetect::run(const std::vector<Media*>& members, storage* workspace,
                        const Progress& progress) {
  // Refused before anything is changed, so the candidates of an earlier run survive a bad call.
  if (members.size() < 2 || !workspace) return status::kBadArgument;
  workspace_ = workspace;
  current_ = 1;
  candidates_.clear();
  std::vector<Media*> order = members;
  auto byId = [](const Media* a, const Media* b) { return media_get_id(a) < media_get_id(b); };
  // next_permutation climbs from the order it is given and stops after the highest, so starting
  // unsorted would skip orders. Ids 3,1,2 become 1,2,3, from which all six orders follow. The loop
  // must step with the same comparison.
  std::sort(order.begin(), order.end(), byId);
  int64_t total = 1;
  for (size_t i = 2; i <= order.size(); ++i) total *= static_cast<int64_t>(i);
  // Four members give 24 orders. Thirteen give 6227020800, beyond 32 bits, so the total reported
  // is capped.
  const int32_t total32 = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  for (;;) {
    // Leaves at once, with the candidates found so far neither ranked nor marked for ties.
    if (progress_cancel_requested()) return status::kCancelled;
    if (progress) progress(current_, total32);
    try_stripe(order);
    try_concat(order);
    ++current_;
    if (!std::next_permutation(order.begin(), order.end(), byId)) break;
  }
  std::stable_sort(candidates_.begin(), candidates_.end(), raid_candidate_better);
  raid_mark_ties(candidates_);
  return 0;
}

void raid_mark_ties(std::vector<RaidCandidate>& ranked) {
  // Clears earlier marks first, so the function can be run again on the same list.
  for (RaidCandidate& c : ranked) c.tie = false;
  if (ranked.size() < 2) return;
  // Equal evidence is a tie whatever the stripe size or the files found, which only order
  // the candidates for want of anything better.
  const RaidLayoutEvidence& best = ranked.front().evidence;
  // Relies on the ranking: equal scores stand together at the front, so the first different score
  // ends the search. Scores 40, 40, 38 mark the first two; 40, 38, 38 mark none.
  for (size_t i = 1; i < ranked.size() && ranked[i].evidence.score() == best.score(); ++i)
    ranked[0].tie = ranked[i].tie = true;
}

bool raid_candidate_better(const RaidCandidate& a, const RaidCandidate& b) {
  if (a.evidence.score() != b.evidence.score()) return a.evidence.score() > b.evidence.score();
  const auto none = [](const RaidLayoutEvidence& e) { return e.agree == 0 && e.disagree == 0; };
  // With no evidence on either side, 120 files beat 80 even when the stripe is larger; this has to
  // be asked before the stripe comparison.
  if (none(a.evidence) && none(b.evidence) && a.filesFound != b.filesFound) return a.filesFound > b.filesFound;
  // Equal evidence: the smaller stripe, as a larger one would only be believed on evidence
  // it alone explains; a concatenation is the largest stripe of all.
  const auto reach = [](const RaidCandidate& c) {
    // A stripe of 16384 thus goes before one of 65536, and both go before a concatenation.
    return c.type == RAID_SET_STRIPED ? static_cast<int64_t>(c.stripeSize) : INT64_MAX;
  };
  if (reach(a) != reach(b)) return reach(a) < reach(b);
  // Member orders the metadata cannot tell apart (it all lies in stripes they share): the
  // files found, rather than the order the orders were tried in.
  return a.filesFound > b.filesFound;
}

void RaidAutodetect::try_stripe(const std::vector<Media*>& order) {
  for (int32_t stripe : kRaidAutodetectStripeSizes) {
    if (progress_cancel_requested()) return;
    std::shared_ptr<RaidSet> set = rs_create(kRaidAutodetectName, stripe, RAID_SET_STRIPED, order);
    if (!set) {
      log_error("%s: rs_new failed", "TL::RaidAutodetect::try_stripe");
      // A set that cannot be built costs only this stripe size; the larger ones are still tried.
      continue;
    }
    RaidLayoutEvidence evidence;
    const int64_t files = try_raid_scan(set, &evidence);
    log_layout(order, stripe, files, evidence);
    // A layout whose scan found no files is dropped here, whatever its evidence says.
    if (files > 0) candidates_.push_back(RaidCandidate{RAID_SET_STRIPED, order, files, stripe, evidence});
    // Each trial uses the same name, so it must be free again before the next set is created.
    vfile_unregister(kRaidAutodetectName);
  }
}

void RaidAutodetect::try_concat(const std::vector<Media*>& order) {
  std::shared_ptr<RaidSet> set = rs_create(kRaidAutodetectName, 0, RAID_SET_CONCAT, order);
  if (!set) {
    log_error("%s: rs_new failed", "TL::RaidAutodetect::try_concat");
    return;
  }
  RaidLayoutEvidence evidence;
  const int64_t files = try_raid_scan(set, &evidence);
  log_layout(order, 0, files, evidence);
  if (files > 0) candidates_.push_back(RaidCandidate{RAID_SET_CONCAT, order, files, 0, evidence});
  vfile_unregister(kRaidAutodetectName);
}

int64_t RaidAutodetect::try_raid_scan(std::shared_ptr<RaidSet> set, RaidLayoutEvidence* evidence) {
  Media* media = media_new_with_raid_set(set);
  if (!media) {
    log_error("%s: media_new_with_raid_set failed", "TL::RaidAutodetect::try_raid_scan");
    return 0;
  }
  // The media is held only while its metadata is read. If it cannot be retained, the evidence
  // stays at its initial value and the scan still goes ahead.
  if (evidence && media_retain(media) == 0) {
    const RaidReadAt read = [media](int64_t pos, void* buffer, int32_t count) {
      return fs_read_structure(media, pos, buffer, count);
    };
    *evidence = raid_layout_evidence(read, media_get_size(media));
    media_release(media);
  }
  ScanContext* scan = nullptr;
  const int rc = start_scan(media_get_id(media), SCAN_TYPE_QUICK, workspace_, &scan);
  int64_t count = 0;
  if (rc == 0 && scan) {
    // Adds up the nodes of all file systems in the scan, so a partitioned set counts with the sum
    // of its volumes.
    for (int32_t i = 0; i < scx_num_fs(scan); ++i) count += fs_node_count(scx_fs_at(scan, i));
    // The scan is deleted before the media it was made on is freed below.
    scx_delete(&scan);
  }
  // The trial media goes with its set: nothing of a trial stays listed.
  media_free(&media);
  return count;
}

std::vector<std::string> raid_rival_layouts(const std::vector<RaidMemberReader>& members, int32_t type,
                                            int32_t stripe) {
  if ((type != RAID_SET_STRIPED && type != RAID_SET_CONCAT) || (type == RAID_SET_STRIPED && stripe <= 0) ||
      members.size() < 2 || members.size() > static_cast<size_t>(kRaidMaxMembers))
    return {};
  int64_t smallest = INT64_MAX, total = 0;
  for (const RaidMemberReader& m : members) {
    if (!m.read || m.size <= 0) return {};
    smallest = std::min(smallest, m.size);
    total += m.size;
  }
  const int64_t count = static_cast<int64_t>(members.size());
  // The evidence of one layout: type, stripe and the members' order.
  const auto judge = [&](int32_t kind, int64_t size, const std::vector<size_t>& order) {
    // A striped set ends with the last whole stripe of its smallest member: members of 1000 and
    // 1300 bytes with a stripe of 512 give 2 * 1 * 512 = 1024 bytes. A concatenation uses all
    // 2300.
    const int64_t setSize = kind == RAID_SET_STRIPED ? count * (smallest / size) * size : total;
    const RaidReadAt read = [&](int64_t pos, void* buffer, int32_t length) -> int {
      int32_t done = 0;
      while (done < length && pos + done < setSize) {
        const int64_t at = pos + done;
        size_t member = 0;
        int64_t inMember = 0, left = 0;
        if (kind == RAID_SET_STRIPED) {
          // With two members and a stripe of 512, position 1300 lies in stripe 2, so on the first
          // member, at 1 * 512 + 276 = 788, with 236 bytes left before the next member takes over.
          member = order[static_cast<size_t>((at / size) % count)];
          inMember = at / (size * count) * size + at % size;
          left = size - at % size;
        } else {
          int64_t start = 0;
          for (size_t i = 0; i < order.size(); ++i) {
            member = order[i];
            // Since the position is below the total size, some member holds it. With sizes 1000
            // and 1300, position 1200 is byte 200 of the second.
            if (at < start + members[member].size) break;
            start += members[member].size;
          }
          inMember = at - start;
          left = members[member].size - inMember;
        }
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(left, length - done));
        const int got = members[member].read(inMember, static_cast<char*>(buffer) + done, piece);
        // An error discards the whole read, while an end of data returns what was gathered. A
        // short but positive read just continues from where it stopped.
        if (got <= 0) return got < 0 ? -1 : done;
        done += std::min(got, piece);
      }
      return done;
    };
    return raid_layout_evidence(read, setSize);
  };
  std::vector<size_t> given(members.size());
  for (size_t i = 0; i < given.size(); ++i) given[i] = i;
  const RaidLayoutEvidence truth = judge(type, stripe, given);
  std::vector<std::string> rivals;
  const auto consider = [&](int32_t kind, int64_t size, const std::vector<size_t>& order, const std::string& name) {
    // Skips the layout being questioned, which would otherwise rival itself. A concatenation has
    // no stripe, so its size is not compared.
    if (kind == type && (kind != RAID_SET_STRIPED || size == stripe) && order == given) return;
    // A stripe larger than the smallest member leaves no whole stripe, hence a set of 0 bytes:
    // 131072 over a member of 100000.
    if (kind == RAID_SET_STRIPED && smallest / size == 0) return;
    // An equal score is enough: such a layout explains the metadata just as well.
    if (judge(kind, size, order).score() >= truth.score()) rivals.push_back(name);
  };
  for (const int32_t size : kRaidAutodetectStripeSizes)
    consider(RAID_SET_STRIPED, size, given, "stripe " + std::to_string(size));
  consider(RAID_SET_CONCAT, 0, given, "the concatenation");
  // Other member orders at the layout given, for sets small enough to try them all.
  std::vector<size_t> order = given;
  // The given order is ascending, so stepping from it reaches each other order once: 5 for three
  // members, 23 for four. The size is tested first, so larger sets are never permuted.
  while (members.size() <= 4 && std::next_permutation(order.begin(), order.end())) {
    std::string name = "the members in the order ";
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0) name += ',';
      name += std::to_string(order[i] + 1);
    }
    consider(type, stripe, order, name);
  }
  return rivals;
}

std::vector<std::string> raid_rival_layouts_of(const RaidSet& set) {
  const int32_t n = std::clamp(set.member_count, 0, kRaidMaxMembers);
  std::vector<Media*> held;
  std::vector<RaidMemberReader> readers;
  for (int32_t position = 0; position < n; ++position) {
    // The set's order maps a position to an index into its members. A bad index, or a media that
    // is unknown or cannot be retained, ends the loop early and leaves fewer readers than members.
    const int32_t index = set.order[position];
    if (index < 0 || index >= n) break;
    const RaidMember& member = set.members[index];
    Media* media = media_with_id(member.media_id);
    if (!media || media_retain(media) != 0) break;
    held.push_back(media);
    const int64_t offset = std::max<int64_t>(member.offset, 0);
    // Position 0 of a reader is the member's data start, so the offset is taken off the size and
    // added to each read. An offset past the end gives a size that raid_rival_layouts rejects.
    readers.push_back({member.size - offset, [media, offset](int64_t pos, void* buffer, int32_t count) {
                         return fs_read_structure(media, pos + offset, buffer, count);
                       }});
  }
  std::vector<std::string> rivals;
  // Judged only with a reader for each member; a partial set would shift the stripes.
  if (readers.size() == static_cast<size_t>(n))
    rivals = raid_rival_layouts(readers, set.type, set.type == RAID_SET_STRIPED ? set.block_size : 0);
  // Only retained media were put in held, so this balances the retains even after an early break.
  for (Media* media : held) media_release(media);
  return rivals;
}

}  // namespace TL
