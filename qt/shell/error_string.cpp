/*
 * Finds the sentence for an engine status by a linear search of a constant table and translates it
 * at the moment of the call. The two-argument form first decides whether the status is vague
 * enough for the engine's own reason to replace the sentence, and otherwise falls back to the
 * table.
 */
#include "qt/shell/error_string.h"

#include <algorithm>
#include <iterator>

namespace {

// Holds the untranslated text, which also serves as the key for the translation lookup.
struct Entry {
  int code;
  const char* text;
};

// The macro just marks the literals for extraction; translating them here would fix the language
// at static initialisation, before a translator can be installed. The codes run from -1 to -41
// without -2, so -2 is reported as unknown.
const Entry kEntries[] = {
    {-1, QT_TRANSLATE_NOOP("ErrorString", "General error")},
    {-3, QT_TRANSLATE_NOOP("ErrorString", "Write error (may mean your disk is full)")},
    {-4, QT_TRANSLATE_NOOP("ErrorString", "Insufficient access permissions")},
    {-5, QT_TRANSLATE_NOOP("ErrorString", "User aborted operation")},
    {-6, QT_TRANSLATE_NOOP("ErrorString", "Scan engine is busy")},
    {-7, QT_TRANSLATE_NOOP("ErrorString", "No such file or device")},
    {-8, QT_TRANSLATE_NOOP("ErrorString", "Drive/volume is too large")},
    {-9, QT_TRANSLATE_NOOP("ErrorString", "The requested operation is disabled")},
    {-10, QT_TRANSLATE_NOOP("ErrorString", "Insufficient free memory")},
    {-11, QT_TRANSLATE_NOOP("ErrorString", "Not enough free disk space")},
    {-12, QT_TRANSLATE_NOOP("ErrorString", "User-specified item had invalid contents")},
    {-13, QT_TRANSLATE_NOOP("ErrorString", "The selected item already exists.")},
    {-14, QT_TRANSLATE_NOOP("ErrorString", "Try again")},
    {-15, QT_TRANSLATE_NOOP("ErrorString", "Internal error")},
    {-16, QT_TRANSLATE_NOOP("ErrorString", "Unexpected data encountered")},
    {-17, QT_TRANSLATE_NOOP("ErrorString", "Values mismatched")},
    {-18, QT_TRANSLATE_NOOP("ErrorString", "Argument out of range")},
    {-19, QT_TRANSLATE_NOOP("ErrorString", "File already open")},
    {-20, QT_TRANSLATE_NOOP("ErrorString", "Not enough data to satisfy read request")},
    {-21, QT_TRANSLATE_NOOP("ErrorString", "User suspended operation")},
    {-22, QT_TRANSLATE_NOOP("ErrorString", "Non-unique value found")},
    {-23, QT_TRANSLATE_NOOP("ErrorString", "Missing or inadequate resource")},
    {-24, QT_TRANSLATE_NOOP("ErrorString", "Resource version too old")},
    {-25, QT_TRANSLATE_NOOP("ErrorString", "Resource version too new")},
    {-26, QT_TRANSLATE_NOOP("ErrorString", "Wrong byte order")},
    {-27, QT_TRANSLATE_NOOP("ErrorString", "Fewer bytes than requested were written")},
    {-28, QT_TRANSLATE_NOOP("ErrorString", "Internal error (unimplemented)")},
    {-29, QT_TRANSLATE_NOOP("ErrorString", "No home directory has been set")},
    {-30, QT_TRANSLATE_NOOP("ErrorString", "Operation was aborted because of a media problem")},
    {-31, QT_TRANSLATE_NOOP("ErrorString", "Operation was suspended because of a media problem")},
    {-32, QT_TRANSLATE_NOOP("ErrorString", "File could not be opened for writing")},
    {-33, QT_TRANSLATE_NOOP("ErrorString", "File could not be opened for reading")},
    {-34, QT_TRANSLATE_NOOP("ErrorString", "Read errors were encountered")},
    {-35, QT_TRANSLATE_NOOP("ErrorString", "One or more files were missing some data")},
    {-36, QT_TRANSLATE_NOOP("ErrorString", "A symbolic link could not be created")},
    {-37, QT_TRANSLATE_NOOP("ErrorString", "Too many similarly named files in the same folder for recovery")},
    {-38, QT_TRANSLATE_NOOP("ErrorString", "No appropriate filesystem could be found")},
    {-39, QT_TRANSLATE_NOOP("ErrorString", "No available scan slots found")},
    {-40, QT_TRANSLATE_NOOP("ErrorString", "Database error")},
    {-41, QT_TRANSLATE_NOOP("ErrorString", "Failed to unmount a drive")},
};

}  // namespace

// The codes in the table are distinct, so the order of the entries does not affect the result.
QString ErrorString::message(int status) {
  for (const Entry& entry : kEntries)
    if (entry.code == status) return tr(entry.text);
  // Status 0 also ends up here and gives "Unknown error 0", so callers deal with success before
  // asking for a text.
  return tr("Unknown error %1").arg(status, 0, 10, QLatin1Char(' '));
}

QString ErrorString::message(int status, const QString& reason) {
  // These statuses stand for any failure of the system's at one step: the folder status (-4)
  // reads "Insufficient access permissions" even when the folder's volume had no room left.
  static const int kGuesses[] = {-1, -3, -4, -27, -32, -33};
  // Status -4 with the reason "No space left on device" returns that reason, while -7 with the
  // same reason keeps "No such file or device".
  const bool guess = std::find(std::begin(kGuesses), std::end(kGuesses), status) != std::end(kGuesses);
  // A reason of nothing but white space counts as none, so the user does not get an empty
  // sentence.
  if (guess && !reason.trimmed().isEmpty()) return reason.trimmed();
  return message(status);
}
