#pragma once
// The search command's record: a SearchRequest flattened into NV::MsgPack items after the
// command's message number, and read back on the worker thread.
//
// Items, in order: scope (Int64), scope-is-node (Char 0/1), match-all (Char 0/1), the
// condition count (Int32), then per condition its type (Int32) followed by its fields:
//   0 name:      text (String), rule (Char, low byte), match case (Char 0/1)
//   1 extension: extension (String)
//   2 size, 3 date modified, 4 date created: minimum, maximum (Int64 each)
//   5 kind:      kind (Char, low byte), negate (Char 0/1)
//   other types: nothing after the type.
// A condition whose parameter record is missing or of another class is packed with the
// record's default values, so the reader always finds the fields its type announces.
#include "backend/scan_store/search.h"

namespace NV {
class MsgPack;
}

// Writes the items above; false when the writer refused one.
bool packSearchRequest(const SearchRequest& request, NV::MsgPack& pack);

// Reads a request back from a reader positioned after the message number. A field that cannot
// be read keeps its initial value (scope -1, match-all true, zero or empty) and ends the
// reading, so a damaged record never yields more conditions than it holds. Unknown types
// (above 5, or negative) are left out. *valid (when given) turns false when a text is not
// valid UTF-8: such a request must not run, since its text would match as something else.
SearchRequest unpackSearchRequest(NV::MsgPack& pack, bool* valid = nullptr);
