#include "common/progress_info.h"

#include <string_view>

#include "common/number_formatter.h"
#include "common/rate_timer.h"

namespace {

// Formats the sizes of every snapshot; the formatter keeps no state of its own.
const NV::NumberFormatter& size_formatter() {
  static const NV::NumberFormatter& formatter = *new NV::NumberFormatter;
  return formatter;
}

std::string grouped(int64_t value) { return size_formatter().formatInteger(value); }

// Steps of 1000 with the short unit names, one decimal at most, so that a disk's size in
// a progress line reads as it does in the media list; a negative value (an unset or
// miscounted position) shows as nothing done.
std::string byte_size(int64_t value) {
  const uint64_t bytes = value < 0 ? 0 : static_cast<uint64_t>(value);
  return size_formatter().formatBytes(bytes, 1, 1);
}

// The four-character code, most significant byte first. A NUL ends it, so an unset type
// (0) shows as nothing rather than as NUL bytes inside the line.
std::string type_text(int32_t type) {
  const uint32_t code = static_cast<uint32_t>(type);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    if (c == '\0') break;
    text += c;
  }
  while (!text.empty()) {
    const char last = text.back();
    if (last != ' ' && last != '\t' && last != '\r' && last != '\n') break;
    text.pop_back();
  }
  return text;
}

// What a summary template counts: byte counter 0 ("$U0"), or the current frame (its blocks,
// position, count or values). A "$$" is a plain dollar sign.
struct Counted {
  bool bytes = false;
  bool frame = false;
};

Counted counted_by(const std::string& templ) {
  Counted counted;
  for (size_t i = 0; i + 1 < templ.size(); ++i) {
    if (templ[i] != '$') continue;
    const char key = templ[i + 1];
    if (key == 'U' && i + 2 < templ.size() && templ[i + 2] == '0') counted.bytes = true;
    if (std::string_view("bBpPzZcvV").find(key) != std::string_view::npos) counted.frame = true;
    ++i;  // past the placeholder's letter, so that "$$U0" stays text
  }
  return counted;
}

} // namespace

std::string progress_expand(const char* templ, const progress_frame& frame,
                            const int64_t* bytes) {
  std::string out;
  if (!templ) return out;
  size_t i = 0;
  while (templ[i] != '\0') {
    const char c = templ[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    const char key = templ[i + 1];
    if (key == '\0') {  // a lone "$" at the end stays
      out += '$';
      break;
    }
    i += 2;  // past "$" and the key; the indexed placeholders take one byte more
    switch (key) {
      case '$': out += '$'; break;
      case 'c': out += grouped(frame.count); break;
      case 't': out += type_text(frame.type); break;
      case 'b': out += grouped(frame.blocks); break;
      case 'B': out += grouped(frame.blocks_total); break;
      case 'p': out += grouped(frame.pos); break;
      case 'P': out += grouped(frame.total); break;
      case 'z': out += byte_size(frame.pos); break;
      case 'Z': out += byte_size(frame.total); break;
      case 'e': {
        const uint64_t pass = static_cast<uint64_t>(progress_get_pass_index()) + 1u;
        out += grouped(static_cast<int64_t>(pass));
        break;
      }
      case 'E': out += grouped(progress_get_passes()); break;
      case 'R': out += format_duration(frame.remaining); break;
      case 'w': out += grouped(static_cast<uint32_t>(frame.ticks)); break;
      case 'v':
      case 'V':
      case 'U': {
        const char digit = templ[i];
        const int index = digit - '0';
        const int limit = key == 'U' ? 1 : 3;
        // Without byte counters (the detail line) "$U0" and "$U1" stay as written.
        const bool known = digit >= '0' && index <= limit && (key != 'U' || bytes);
        if (!known) {  // the byte after the letter is read again as an ordinary byte
          out += '$';
          out += key;
          break;
        }
        ++i;
        if (key == 'v')
          out += grouped(frame.values[index]);
        else if (key == 'V')
          out += byte_size(frame.values[index]);
        else
          out += byte_size(bytes[index]);
        break;
      }
      default:
        out += '$';
        out += key;
        break;
    }
  }
  return out;
}

std::string progress_escape(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    out += *p;
    if (*p == '$') out += '$';
  }
  return out;
}

void progress_get_info(TL::ProgressInfo* info) {
  if (!info) return;
  const int64_t bytes[2] = {progress_get_bytes(0), progress_get_bytes(1)};
  const bool summary_active = static_cast<uint64_t>(progress_get_passes()) != 0;

  progress_frame frame;
  const bool have_frame = progress_copy_frame(&frame);

  if (have_frame) {
    info->detailText = progress_expand(frame.message.c_str(), frame, nullptr);
    info->detailFraction = frame.total > 0
                               ? static_cast<double>(frame.pos) / static_cast<double>(frame.total)
                               : -1.0;
  } else {
    info->detailText.clear();
    info->detailFraction = -1.0;
  }

  info->phaseFraction = -1.0;
  if (!summary_active) {
    info->summaryText = info->detailText;
    info->summaryFraction = info->detailFraction;
    return;
  }

  // Without a frame the summary is expanded against the all-zero frame.
  const std::string summary = progress_summary_template();
  info->summaryText = progress_expand(summary.c_str(), frame, bytes);

  const uint64_t passes = static_cast<uint64_t>(progress_get_passes());
  const uint64_t pass_index = static_cast<uint64_t>(progress_get_pass_index());
  const uint32_t stages = progress_get_stage_count();
  const uint32_t stage_index = progress_get_stage_index();
  // Another thread may have cleared the passes since the test above.
  if (passes == 0) {
    info->summaryFraction = progress_last_summary_fraction();
    return;
  }
  double stage_part;
  if (stages != 0 && passes > 1)
    stage_part = static_cast<double>(stage_index) / static_cast<double>(stages);
  else
    stage_part = info->detailFraction < 0 ? 0.0 : info->detailFraction;
  const double p = static_cast<double>(passes);
  const double f = static_cast<double>(pass_index) / p + stage_part / p;
  // A summary that counts the command's bytes ("Recovered $U0 of $U1") agrees with their
  // fraction, whatever its passes and frames do. One of a command in phases that counts in
  // the current frame ("block 5 of 20, phase 1 of 3") agrees with that frame's own fraction.
  // One that counts nothing ("Looking for volumes, phase 1 of 3") has only the command's
  // fraction: the frames of the steps under it come and go, each from empty to full.
  const Counted counted = counted_by(summary);
  if (bytes[1] > 0 && counted.bytes) {
    const double done = static_cast<double>(bytes[0]) / static_cast<double>(bytes[1]);
    info->phaseFraction = done < 0 ? 0.0 : done > 1 ? 1.0 : done;
  } else if (passes > 1 && counted.frame) {
    const double own = info->detailFraction >= 0 ? info->detailFraction : stage_part;
    info->phaseFraction = own < 0 ? 0.0 : own > 1 ? 1.0 : own;
  }

  // The bar never steps back between two clears of the summary.
  const double last = progress_last_summary_fraction();
  if (last > f) {
    info->summaryFraction = last;
  } else {
    progress_store_summary_fraction(f);
    info->summaryFraction = f;
  }
}

TL::ProgressInfo progress_get_info() {
  TL::ProgressInfo info;
  progress_get_info(&info);
  return info;
}
