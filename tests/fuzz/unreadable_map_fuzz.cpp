// The process's map of unreadable sectors (common/unreadable_sectors.h) and the engine error
// list (common/error_list.h), driven by the input as a sequence of steps in any order: ranges
// of three files (a drive and two regular files) added as unreadable, put in doubt, resolved
// and forgotten, files met again with another size, runs offered to the error list, codes
// recorded, losses noted, structures named and the losses settled against unreadable
// stretches. After every step the answers are checked against a plain model that keeps one
// state per byte, so that a merge, a cut or a split that loses or invents a byte is caught.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error_list.h"
#include "common/unreadable_sectors.h"

namespace {

// Positions of the map lie in [-1, kSpan]; those of the losses in [0, kLossSpan).
constexpr int64_t kSpan = 1024;
constexpr int64_t kLossSpan = 256;

class Input {
public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint32_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t word() { return byte() | byte() << 8; }
  // A position in [-1, kSpan].
  int64_t position() { return static_cast<int64_t>(word() % (kSpan + 2)) - 1; }
  int64_t lossPosition() { return static_cast<int64_t>(byte() % kLossSpan); }

private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ---- The map ----

enum : uint8_t { kReadable = 0, kBad = 1, kDoubt = 2 };

struct ModelFile {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::vector<uint8_t> state = std::vector<uint8_t>(kSpan, kReadable);
  uint64_t notedEpoch = 0;
  std::map<int, std::vector<uint8_t>> noted;  // by code: 1 for each byte told
};

ModelFile gModel[3];

// The three files: a drive (inode 0) and two regular files; `other` gives a regular file
// another size, as when it was written since its entries were made.
UnreadableKey keyOf(int which, bool other) {
  UnreadableKey key;
  key.device = which == 0 ? 0xFFFFFFF0ull : 0xFFFFFFF1ull;
  key.inode = which == 0 ? 0 : static_cast<uint64_t>(which) + 100;
  if (which != 0) {
    key.size = other ? 777 : 4096;
    key.mtime = 123456789;
  }
  return key;
}

bool modelAny() { return gModel[0].exists || gModel[1].exists || gModel[2].exists; }

void modelCreate(int which, const UnreadableKey& key) {
  ModelFile& f = gModel[which];
  if (f.exists) return;
  f = ModelFile{};
  f.exists = true;
  f.size = key.size;
  f.mtime = key.mtime;
}

void modelErase(int which) { gModel[which] = ModelFile{}; }

// Clamps [start, end) to the model's bytes.
std::pair<int64_t, int64_t> clamp(int64_t start, int64_t end) {
  return {std::max<int64_t>(start, 0), std::min<int64_t>(end, kSpan)};
}

// The maximal runs of the given state overlapping [start, end), cut to it.
std::vector<UnreadableEntry> modelRuns(const ModelFile& f, int64_t start, int64_t end, uint8_t state) {
  std::vector<UnreadableEntry> out;
  if (!f.exists) return out;
  const auto [from, to] = clamp(start, end);
  for (int64_t i = from; i < to; ++i) {
    if (f.state[i] != state) continue;
    if (!out.empty() && out.back().end == i)
      ++out.back().end;
    else
      out.push_back({i, i + 1, state == kBad});
  }
  return out;
}

std::vector<UnreadableEntry> modelEntries(const ModelFile& f, int64_t start, int64_t end) {
  std::vector<UnreadableEntry> out;
  if (!f.exists) return out;
  const auto [from, to] = clamp(start, end);
  for (int64_t i = from; i < to; ++i) {
    if (f.state[i] == kReadable) continue;
    const bool bad = f.state[i] == kBad;
    if (!out.empty() && out.back().end == i && out.back().bad == bad)
      ++out.back().end;
    else
      out.push_back({i, i + 1, bad});
  }
  return out;
}

UnreadableRange modelRunAt(const ModelFile& f, int64_t at) {
  if (!f.exists || at < 0 || at >= kSpan || f.state[at] != kBad) return {at, at};
  int64_t from = at, to = at + 1;
  while (from > 0 && f.state[from - 1] == kBad) --from;
  while (to < kSpan && f.state[to] == kBad) ++to;
  return {from, to};
}

void mapStep(Input& in) {
  const uint32_t op = in.byte() % 12;
  const int which = static_cast<int>(in.byte() % 3);
  const UnreadableKey key = keyOf(which, false);
  ModelFile& f = gModel[which];
  switch (op) {
    case 0: {  // added as unreadable
      const int64_t start = in.position(), end = in.position();
      unreadable_add(key, start, end);
      if (start < 0 || end <= start) break;
      modelCreate(which, key);
      const auto [from, to] = clamp(start, end);
      for (int64_t i = from; i < to; ++i) f.state[i] = kBad;
      break;
    }
    case 1: {  // put in doubt
      const int64_t start = in.position(), end = in.position();
      unreadable_doubt(key, start, end);
      if (start < 0 || end <= start) break;
      modelCreate(which, key);
      const auto [from, to] = clamp(start, end);
      for (int64_t i = from; i < to; ++i)
        if (f.state[i] == kReadable) f.state[i] = kDoubt;
      break;
    }
    case 2: {  // resolved: its sectors were asked alone
      const int64_t start = in.position(), end = in.position();
      unreadable_resolve(key, start, end);
      if (start < 0 || end <= start || !f.exists) break;
      const auto [from, to] = clamp(start, end);
      for (int64_t i = from; i < to; ++i)
        if (f.state[i] == kDoubt) f.state[i] = kReadable;
      bool empty = true;
      for (uint8_t s : f.state) empty &= s == kReadable;
      if (empty) modelErase(which);
      break;
    }
    case 3: {  // the file met again, perhaps changed
      const bool other = in.byte() & 1;
      const bool has = unreadable_file_has(keyOf(which, other));
      bool expected = f.exists;
      if (f.exists && which != 0 && f.size != keyOf(which, other).size) {
        modelErase(which);
        expected = false;
      }
      if (has != expected) abort();
      break;
    }
    case 4: {
      const int64_t start = in.position(), end = in.position();
      const std::vector<UnreadableRange> got = unreadable_in(key, start, end);
      const std::vector<UnreadableEntry> want = modelRuns(f, start, end, kBad);
      if (got.size() != want.size()) abort();
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i].start != want[i].start || got[i].end != want[i].end) abort();
      break;
    }
    case 5: {
      const int64_t at = in.position();
      const UnreadableRange got = unreadable_run_at(key, at);
      const UnreadableRange want = modelRunAt(f, at);
      if (got.start != want.start || got.end != want.end) abort();
      break;
    }
    case 6: {
      const int64_t start = in.position(), end = in.position();
      const std::vector<UnreadableEntry> got = unreadable_entries_in(key, start, end);
      const std::vector<UnreadableEntry> want = modelEntries(f, start, end);
      if (got.size() != want.size()) abort();
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i].start != want[i].start || got[i].end != want[i].end || got[i].bad != want[i].bad) abort();
      break;
    }
    case 7: {  // a run offered to the error list of an epoch under a code
      const int64_t start = in.position(), end = in.position();
      const uint64_t epoch = in.byte() % 3;
      const int code = static_cast<int>(in.byte() % 3);
      const bool fresh = unreadable_note_run(key, start, end, epoch, code);
      bool want = false;
      if (start >= 0 && end > start && f.exists) {
        if (f.notedEpoch != epoch) {
          f.noted.clear();
          f.notedEpoch = epoch;
        }
        const UnreadableRange first = modelRunAt(f, start);
        const UnreadableRange last = modelRunAt(f, end - 1);
        const auto [from, to] = clamp(std::min(first.start, start), std::max(last.end, end));
        std::vector<uint8_t>& told = f.noted[code];
        if (told.empty()) told.assign(kSpan, 0);
        want = true;
        for (int64_t i = from; i < to; ++i) {
          want &= !told[i];
          told[i] = 1;
        }
      }
      if (fresh != want) abort();
      break;
    }
    case 8: {
      int64_t want = 0;
      for (const ModelFile& m : gModel)
        for (uint8_t s : m.state) want += s == kBad;
      if (unreadable_total_bytes() != want) abort();
      break;
    }
    case 9:
      unreadable_forget(key);
      modelErase(which);
      break;
    case 10:
      // Neither made-up drive exists: its map stays, as the maps of the files do.
      unreadable_forget_changed();
      break;
    default:
      if (in.byte() % 8 == 0) {
        unreadable_forget_all();
        for (int i = 0; i < 3; ++i) modelErase(i);
      }
      break;
  }
  if (unreadable_any() != modelAny()) abort();
}

// ---- The error list ----

struct ModelRun {
  int code;
  int64_t count;
};
std::vector<ModelRun> gRuns;
std::vector<LossLine> gLines;
int64_t gLossTotal = 0;
std::vector<NamedArea> gAreas;

void modelRecord(int code) {
  if (!gRuns.empty() && gRuns.back().code == code)
    ++gRuns.back().count;
  else if (gRuns.size() < static_cast<size_t>(kErrorListCapacity))
    gRuns.push_back({code, 1});
}

void modelClear() {
  gRuns.clear();
  gLines.clear();
  gLossTotal = 0;
  gAreas.clear();
}

void modelNoteLine(const LossLine& line) {
  ++gLossTotal;
  if (gLines.size() < static_cast<size_t>(kLossListCapacity)) gLines.push_back(line);
}

const char* const kWords[] = {"Catalog", "Extents", "Bitmap", "Root folder"};

// error_list_settle_losses over bytes: each unreadable stretch named once, by the lines that
// name its bytes, by the structures it overlaps and by one generic line for the rest.
void modelSettle(const std::vector<UnreadStretch>& unread, const std::string& generic, const std::string& source,
                 int genericCode) {
  std::vector<uint8_t> named(kLossSpan * 2, 0), bad(kLossSpan * 2, 0);
  const int64_t span = static_cast<int64_t>(named.size());
  for (const LossLine& line : gLines)
    if (!line.generic && line.start >= 0)
      for (int64_t i = line.start; i < std::max(line.end, line.start + 1) && i < span; ++i) named[i] = 1;
  for (const UnreadStretch& s : unread)
    for (int64_t i = std::max<int64_t>(s.start, 0); i < s.end && i < span; ++i) bad[i] = 1;
  std::vector<LossLine> kept;
  for (const LossLine& line : gLines) {
    const bool renamed = line.generic && line.start >= 0 && line.start < span && (bad[line.start] || named[line.start]);
    bool twice = false;
    for (const LossLine& k : kept) twice |= k.text == line.text;
    if (!renamed && !twice) kept.push_back(line);
  }
  gLossTotal -= static_cast<int64_t>(gLines.size() - kept.size());
  gLines.swap(kept);
  // Stretches (maximal runs of unreadable bytes) and what the lines leave of them.
  std::vector<std::pair<int64_t, int64_t>> stretches;
  for (int64_t i = 0; i < span; ++i)
    if (bad[i]) {
      if (!stretches.empty() && stretches.back().second == i)
        ++stretches.back().second;
      else
        stretches.push_back({i, i + 1});
    }
  std::vector<uint8_t> left(span, 0);
  for (int64_t i = 0; i < span; ++i) left[i] = bad[i] && !named[i];
  std::vector<std::pair<LossLine, int>> settled;
  if (!stretches.empty()) {
    std::vector<std::pair<std::string, std::string>> order;
    for (const NamedArea& a : gAreas) {
      bool seen = false;
      for (const auto& o : order) seen |= o.first == a.who && o.second == a.what;
      if (!seen) order.push_back({a.who, a.what});
    }
    for (const auto& [who, what] : order) {
      std::vector<uint8_t> pieces(span, 0);
      const NamedArea* first = nullptr;
      for (const NamedArea& a : gAreas)
        if (a.who == who && a.what == what) {
          if (!first) first = &a;
          for (int64_t i = std::max<int64_t>(a.start, 0); i < a.end && i < span; ++i) pieces[i] = 1;
        }
      int64_t from = -1, to = -1;
      for (int64_t i = 0; i < span; ++i)
        if (left[i] && pieces[i]) {
          if (from < 0) from = i;
          to = i + 1;
          left[i] = 0;
        }
      if (from >= 0)
        settled.push_back(
            {LossLine{error_list_loss_text(who, what, from, false, first->consequence), from, to, false}, first->code});
    }
  }
  for (const auto& [start, end] : stretches) {
    int64_t count = 0, first = -1, last = -1;
    for (int64_t i = start; i < end; ++i)
      if (left[i]) {
        ++count;
        if (first < 0) first = i;
        last = i + 1;
      }
    if (count == 0) continue;
    settled.push_back({LossLine{error_list_loss_text(generic, "blocks of " + source, first, false,
                                                     error_list_generic_consequence(count)),
                                first, last, true},
                       genericCode});
  }
  std::stable_sort(settled.begin(), settled.end(),
                   [](const auto& x, const auto& y) { return x.first.start < y.first.start; });
  for (const auto& [line, code] : settled) {
    modelNoteLine(line);
    modelRecord(code);
  }
}

void checkList() {
  if (n_errors() != static_cast<int>(gRuns.size())) abort();
  int64_t total = 0;
  std::string text = "[";
  for (size_t i = 0; i < gRuns.size(); ++i) {
    total += gRuns[i].count;
    if (i) text += ' ';
    text += gRuns[i].count < 2 ? std::to_string(gRuns[i].code)
                               : std::to_string(gRuns[i].count) + "*" + std::to_string(gRuns[i].code);
  }
  text += ']';
  if (error_list_total() != total) abort();
  char* got = error_list_string();
  if (!got || text != got) abort();
  std::free(got);
  const std::vector<LossLine> lines = error_list_loss_lines();
  if (lines.size() != gLines.size() || error_list_loss_total() != gLossTotal) abort();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text != gLines[i].text || lines[i].start != gLines[i].start || lines[i].end != gLines[i].end ||
        lines[i].generic != gLines[i].generic)
      abort();
}

void listStep(Input& in) {
  switch (in.byte() % 7) {
    case 0: {
      const int code = static_cast<int>(in.byte() % 5);
      if (add_error(code) != -1) abort();
      modelRecord(code);
      break;
    }
    case 1: {
      const int code = static_cast<int>(in.byte() % 5);
      const int error = static_cast<int>(in.byte() % 4);
      errno = error;
      const uint64_t serial = error_list_last_system_error().serial;
      if (add_error_errno(code) != -1 || errno != error) abort();
      const SystemErrorMark mark = error_list_last_system_error();
      if (mark.error != error || mark.serial != serial + 1) abort();
      modelRecord(code + error * 1000);
      break;
    }
    case 2: {
      const uint64_t clears = error_list_clears();
      clear_errors();
      if (error_list_clears() != clears + 1) abort();
      modelClear();
      break;
    }
    case 3: {  // a line of a loss, with or without a place
      LossLine line;
      line.text = std::string(kWords[in.byte() % 4]) + " " + std::to_string(in.byte() % 4);
      if (in.byte() & 1) {
        line.start = in.lossPosition();
        line.end = line.start + static_cast<int64_t>(in.byte() % 64);
        line.generic = in.byte() & 1;
      }
      error_list_note_loss_line(line);
      modelNoteLine(line);
      break;
    }
    case 4: {  // a structure named ahead of any failure
      NamedArea area;
      area.start = in.lossPosition();
      area.end = area.start + static_cast<int64_t>(in.byte() % 64);
      area.who = kWords[in.byte() % 2];
      area.what = kWords[2 + in.byte() % 2];
      area.consequence = "lost " + std::to_string(in.byte() % 3);
      area.code = static_cast<int>(40 + in.byte() % 3);
      error_list_name_area(area);
      if (area.end > area.start && gAreas.size() < static_cast<size_t>(kNamedAreaCapacity)) gAreas.push_back(area);
      break;
    }
    case 5: {  // the scan's end: its losses settled against the unreadable stretches
      std::vector<UnreadStretch> unread;
      for (uint32_t n = in.byte() % 5; n > 0; --n) {
        const int64_t start = in.lossPosition();
        unread.push_back({start, start + static_cast<int64_t>(in.byte() % 48)});
      }
      const int code = static_cast<int>(50 + in.byte() % 2);
      error_list_settle_losses(unread, "Scan", "the disk", code);
      modelSettle(unread, "Scan", "the disk", code);
      break;
    }
    default:
      break;
  }
  checkList();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unreadable_forget_all();
  for (int i = 0; i < 3; ++i) modelErase(i);
  clear_errors();
  modelClear();
  Input in(data, size);
  for (int steps = 0; in.more() && steps < 2000; ++steps) {
    if (in.byte() & 1)
      mapStep(in);
    else
      listStep(in);
  }
  return 0;
}
