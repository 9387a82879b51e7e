#pragma once
// The snapshot of the progress state that the front end polls every 100 ms, and the
// expansion of the "$" placeholders of progress templates into its two lines.
//
// Placeholders (a "$" and one or two bytes): $c count, $t type (four characters), $b/$B
// blocks and their total, $p/$P pos and total, $z/$Z the same as byte sizes, $e/$E pass
// number and passes, $R remaining time, $v0..$v3 values, $V0..$V3 the same as byte sizes,
// $U0/$U1 the command-wide byte counters (summary line only), $w SQLite ticks, $$ a "$".
// Numbers are grouped in the user's locale; byte sizes use steps of 1000 with one decimal, as
// every size the windows show.
#include <cstdint>
#include <string>

#include "common/progress.h"

namespace TL {

struct ProgressInfo {
  double summaryFraction = -1.0;  // whole command, normally 0 to 1; -1 = none
  std::string summaryText;        // UTF-8
  double detailFraction = -1.0;   // current step; -1 = none
  std::string detailText;         // UTF-8
  // How far the work the summary text counts has come, 0 to 1, for the bar under it: the
  // command's bytes when the text counts them ("Recovered $U0 of $U1"), the current frame
  // when the text of a command in several phases counts in it ("block 5 of 20, phase 2 of
  // 3"); -1 otherwise (the bar then shows summaryFraction).
  double phaseFraction = -1.0;
};

} // namespace TL

// Fills every field from the progress state. Any thread, any time; never fails. The
// summary fraction does not decrease until progress_clear_summary (progress_reset).
void progress_get_info(TL::ProgressInfo* info);
TL::ProgressInfo progress_get_info();

// The template with its placeholders filled from the frame, the global pass counters and,
// when bytes is not null, the two byte counters bytes[0] and bytes[1]. Without byte
// counters "$U0" and "$U1" stay as written. A null template gives an empty text.
std::string progress_expand(const char* templ, const progress_frame& frame,
                            const int64_t* bytes);

// A copy of the text with every "$" doubled, so that a name inserted into a template
// comes out unchanged after expansion. Null gives an empty text.
std::string progress_escape(const char* text);
