#include "common/error_list.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_file.h"
#include "common/loss_lines.h"

namespace {

struct ErrorRun {
  int32_t code;
  int32_t count;
};

// Scans record from the worker while quick calls and readers record from other threads; one
// mutex guards every access.
std::mutex& listMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<ErrorRun>& runs() {
  static std::vector<ErrorRun> list;
  return list;
}

struct Losses {
  std::vector<LossLine> lines;
  int64_t total = 0;
  std::vector<NamedArea> areas;
};

Losses& losses() {
  static Losses list;
  return list;
}

SystemErrorMark& lastSystemError() {
  static SystemErrorMark mark;
  return mark;
}

// Bumped by every clear_errors.
std::atomic<uint64_t> gClears{0};

FailureNoteMark& lastFailureNote() {
  static FailureNoteMark mark;
  return mark;
}

} // namespace

void error_list_record(int code) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    auto& list = runs();
    if (!list.empty() && list.back().code == code) {
      if (list.back().count < INT32_MAX) ++list.back().count;
    } else if (list.size() < static_cast<size_t>(kErrorListCapacity)) {
      if (list.capacity() < static_cast<size_t>(kErrorListCapacity)) list.reserve(kErrorListCapacity);
      list.push_back(ErrorRun{code, 1});
    }
  } catch (...) {
    log_error("exception in error_list_record");
  }
}

int add_error(int code) {
  const int saved = errno;
  log_error("add_error: %d", code);
  error_list_record(code);
  errno = saved;
  return -1;
}

int add_error_errno(int code) {
  const int saved = errno;
  log_error("add_error_errno: %d %d", code, saved);
  error_list_note_system_error(saved);
  error_list_record(static_cast<int>(static_cast<int64_t>(code) + static_cast<int64_t>(saved) * 1000));
  errno = saved;
  return -1;
}

void clear_errors() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    runs().clear();
    losses().lines.clear();
    losses().total = 0;
    losses().areas.clear();
    // Counted once the list is empty: a run noted against the new count is then never
    // emptied away with the old list (at worst one noted against the old count stays twice).
    gClears.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    log_error("exception in clear_errors");
  }
}

uint64_t error_list_clears() { return gClears.load(std::memory_order_relaxed); }

int n_errors() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return static_cast<int>(runs().size());
  } catch (...) {
    log_error("exception in n_errors");
    return 0;
  }
}

int64_t error_list_total() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    int64_t total = 0;
    for (const ErrorRun& run : runs()) total += run.count;
    return total;
  } catch (...) {
    log_error("exception in error_list_total");
    return 0;
  }
}

char* error_list_string() {
  try {
    std::vector<ErrorRun> copy;
    {
      std::lock_guard<std::mutex> lock(listMutex());
      copy = runs();
    }
    std::string text = "[";
    for (size_t i = 0; i < copy.size(); ++i) {
      if (i) text += ' ';
      if (copy[i].count < 2) {
        text += std::to_string(copy[i].code);
      } else {
        text += std::to_string(copy[i].count);
        text += '*';
        text += std::to_string(copy[i].code);
      }
    }
    text += ']';
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  } catch (...) {
    log_error("exception in error_list_string");
    return nullptr;
  }
}

SystemErrorMark error_list_last_system_error() {
  std::lock_guard<std::mutex> lock(listMutex());
  return lastSystemError();
}

void error_list_note_system_error(int error) {
  std::lock_guard<std::mutex> lock(listMutex());
  lastSystemError().error = error;
  ++lastSystemError().serial;
}

FailureNoteMark error_list_last_failure_note() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return lastFailureNote();
  } catch (...) {
    return {};
  }
}

void error_list_note_failure(const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    lastFailureNote().text = text;
    ++lastFailureNote().serial;
  } catch (...) {
    log_error("exception in error_list_note_failure");
  }
}

void error_list_note_loss(const std::string& text) { error_list_note_loss_line(LossLine{text, -1, -1, false}); }

void error_list_note_loss_line(const LossLine& line) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    Losses& list = losses();
    ++list.total;
    if (list.lines.size() < static_cast<size_t>(kLossListCapacity)) list.lines.push_back(line);
  } catch (...) {
    log_error("exception in error_list_note_loss_line");
  }
}

bool error_list_amend_loss(const std::string& text, const std::string& amended) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    bool found = false;
    for (LossLine& line : losses().lines)
      if (line.text == text) {
        line.text = amended;
        found = true;
      }
    return found;
  } catch (...) {
    log_error("exception in error_list_amend_loss");
    return false;
  }
}

std::vector<std::string> error_list_losses() {
  std::vector<std::string> out;
  try {
    for (LossLine& line : error_list_loss_lines()) out.push_back(std::move(line.text));
  } catch (...) {
    log_error("exception in error_list_losses");
  }
  return out;
}

std::vector<LossLine> error_list_loss_lines() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return losses().lines;
  } catch (...) {
    log_error("exception in error_list_loss_lines");
    return {};
  }
}

int64_t error_list_loss_total() {
  std::lock_guard<std::mutex> lock(listMutex());
  return losses().total;
}

std::string error_list_loss_text(const std::string& who, const std::string& what, int64_t position, bool pastEnd,
                                 const std::string& consequence) {
  return who + ": " + what + " could not be read: " + (pastEnd ? "the medium ends before byte " : "the read at byte ") +
         std::to_string(position) + (pastEnd ? "" : " failed") + "; " + consequence;
}

void error_list_name_area(const NamedArea& area) {
  if (area.end <= area.start) return;
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    std::vector<NamedArea>& areas = losses().areas;
    if (areas.size() < static_cast<size_t>(kNamedAreaCapacity)) areas.push_back(area);
  } catch (...) {
    log_error("exception in error_list_name_area");
  }
}

std::vector<NamedArea> error_list_named_areas() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return losses().areas;
  } catch (...) {
    log_error("exception in error_list_named_areas");
    return {};
  }
}

std::string error_list_generic_consequence(int64_t count) {
  return (count > 0 ? "the " + std::to_string(count) + " bytes from there are" : std::string("they are")) +
         " in no structure the scan read; a found file whose data lie there is recovered without them";
}

std::string error_list_doubt_consequence(int64_t count) {
  return (count > 0 ? "the " + std::to_string(count) + " bytes from there on that no structure holds were"
                    : std::string("they were")) +
         " not asked again on their own; a found file whose data lie there reads them again when it is recovered";
}

namespace {

// Sorted stretches, none of which overlap or touch.
using Stretches = std::vector<UnreadStretch>;

void addStretch(Stretches& set, int64_t start, int64_t end) {
  if (end <= start) return;
  Stretches out;
  out.reserve(set.size() + 1);
  bool placed = false;
  for (const UnreadStretch& s : set) {
    if (s.end < start) {
      out.push_back(s);
    } else if (end < s.start) {
      if (!placed) out.push_back({start, end});
      placed = true;
      out.push_back(s);
    } else {
      start = std::min(start, s.start);
      end = std::max(end, s.end);
    }
  }
  if (!placed) out.push_back({start, end});
  set.swap(out);
}

// The parts of [start, end) that the set leaves uncovered.
Stretches without(int64_t start, int64_t end, const Stretches& set) {
  Stretches out;
  for (const UnreadStretch& s : set) {
    if (s.end <= start) continue;
    if (s.start >= end) break;
    if (s.start > start) out.push_back({start, s.start});
    start = std::max(start, s.end);
    if (start >= end) return out;
  }
  if (start < end) out.push_back({start, end});
  return out;
}

bool within(int64_t at, const Stretches& set) {
  return std::any_of(set.begin(), set.end(), [&](const UnreadStretch& s) { return at >= s.start && at < s.end; });
}

}  // namespace

void error_list_settle_losses(const std::vector<UnreadStretch>& unread, const std::string& generic,
                              const std::string& source, int genericCode) {
  std::vector<int> codes;
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    Losses& list = losses();
    Stretches named, bad, sure;
    for (const LossLine& line : list.lines)
      if (!line.generic && line.start >= 0) addStretch(named, line.start, std::max(line.end, line.start + 1));
    for (const UnreadStretch& s : unread) {
      addStretch(bad, s.start, s.end);
      if (!s.inDoubt) addStretch(sure, s.start, s.end);
    }
    // A generic line of a stretch is said anew below, once for the whole stretch; one of
    // bytes another line names says nothing more.
    std::vector<LossLine> kept;
    for (LossLine& line : list.lines) {
      const bool renamed = line.generic && line.start >= 0 && (within(line.start, bad) || within(line.start, named));
      const bool twice = std::any_of(kept.begin(), kept.end(), [&](const LossLine& k) { return k.text == line.text; });
      if (!renamed && !twice) kept.push_back(std::move(line));
    }
    list.total -= static_cast<int64_t>(list.lines.size() - kept.size());
    list.lines.swap(kept);
    // What the lines leave of each stretch.
    std::vector<Stretches> left;
    for (const UnreadStretch& stretch : bad) left.push_back(without(stretch.start, stretch.end, named));
    std::vector<std::pair<LossLine, int>> settled;
    // Each named structure that holds some of it: one line, at the first of its bytes there,
    // for all of them (a folder's index in runs of its own, in several stretches).
    // Each structure's pieces, in the order the structures were first named.
    std::vector<std::pair<const NamedArea*, Stretches>> structures;
    std::map<std::pair<std::string, std::string>, size_t> byName;
    if (!bad.empty())
      for (const NamedArea& area : list.areas) {
        const auto [at, fresh] = byName.emplace(std::make_pair(area.who, area.what), structures.size());
        if (fresh) structures.push_back({&area, {}});
        addStretch(structures[at->second].second, area.start, area.end);
      }
    for (const auto& [area, pieces] : structures) {
      int64_t from = -1, to = -1;
      for (Stretches& stretch : left) {
        Stretches rest;
        for (const UnreadStretch& piece : stretch) {
          for (const UnreadStretch& part : without(piece.start, piece.end, pieces)) rest.push_back(part);
          for (const UnreadStretch& hit : without(piece.start, piece.end, without(piece.start, piece.end, pieces))) {
            if (from < 0 || hit.start < from) from = hit.start;
            to = std::max(to, hit.end);
          }
        }
        stretch.swap(rest);
      }
      if (from >= 0)
        settled.push_back({LossLine{error_list_loss_text(area->who, area->what, from, false, area->consequence), from,
                                    to, false},
                           area->code});
    }
    // What no structure holds: one line of the scan's own for each stretch, and one for all
    // the stretches wholly in doubt (the pieces a large failed read leaves between the
    // sectors that were asked alone).
    int64_t doubtFrom = -1, doubtTo = -1, doubtCount = 0;
    for (const Stretches& stretch : left) {
      if (stretch.empty()) continue;
      int64_t count = 0;
      bool doubted = true;
      for (const UnreadStretch& piece : stretch) {
        count += piece.end - piece.start;
        doubted = doubted && std::none_of(sure.begin(), sure.end(), [&](const UnreadStretch& s) {
                    return s.start < piece.end && piece.start < s.end;
                  });
      }
      if (doubted) {
        if (doubtFrom < 0) doubtFrom = stretch.front().start;
        doubtTo = stretch.back().end;
        doubtCount += count;
        continue;
      }
      settled.push_back({LossLine{error_list_loss_text(generic, "blocks of " + source, stretch.front().start, false,
                                                       error_list_generic_consequence(count)),
                                  stretch.front().start, stretch.back().end, true},
                         genericCode});
    }
    if (doubtFrom >= 0)
      settled.push_back({LossLine{error_list_loss_text(generic, "blocks of " + source, doubtFrom, false,
                                                       error_list_doubt_consequence(doubtCount)),
                                  doubtFrom, doubtTo, true},
                         genericCode});
    std::stable_sort(settled.begin(), settled.end(),
                     [](const auto& x, const auto& y) { return x.first.start < y.first.start; });
    for (auto& [line, code] : settled) {
      ++list.total;
      if (list.lines.size() < static_cast<size_t>(kLossListCapacity)) list.lines.push_back(std::move(line));
      codes.push_back(code);
    }
  } catch (...) {
    log_error("exception in error_list_settle_losses");
  }
  // Recorded once the list's lock is given up: recording takes it again.
  for (const int code : codes) add_error(code);
}
