#pragma once
// Numbers and byte counts as the user reads them: integers and decimals with the user's
// digit grouping, sizes as a number, a blank and a unit ("1.5 KB", "2 GiB", "1 byte"),
// and typed sizes ("10 MB") read back into bytes. All texts are UTF-8.
#include <cstdint>
#include <string>

namespace NV {

class NumberFormatter {
public:
  // Unit systems (the int argument of the byte operations): 1 steps of 1000 with the
  // names "KB", "MB", ...; 3 steps of 1024 with "KiB", "MiB", ...; any other value
  // (0 and 2 in use) steps of 1024 with "KB", "MB", ...

  NumberFormatter() = default;
  virtual ~NumberFormatter();

  // Fixed notation with exactly precision digits after the decimal point, in the
  // user's locale (decimal point, thousands separator, grouping).
  std::string formatDouble(double value, int precision) const;

  // The integer with the user's grouping.
  std::string formatInteger(int64_t value, int precision) const;
  std::string formatInteger(int64_t value) const;

  // formatDouble without the trailing zeros of the fraction and without a decimal point
  // left at the end: 100 for 100.0, 2.5 for 2.5, 0 for 0.0.
  std::string formatDecimal(double value, int precision) const;

  // bytes in the unit system (any value other than 1 and 3 counts as 0): the count
  // divided by the base while it is at least the base, formatDecimal'ed, a blank and the
  // unit name; exactly one byte gives "1 byte".
  std::string formatBytes(uint64_t bytes, int unitSystem, int precision) const;

  // Reads "number unit" (a blank between them, unit of "bytes", "KB" ... "BB" in any
  // ASCII case, powers of 1024) into *bytes (when not null). Only unit system 2 is
  // read. False, with *bytes untouched, for anything else: no number, a unit missing,
  // unknown or written without a blank, a negative size or one beyond 64 bits.
  static bool parseBytes(const std::string& text, int unitSystem, uint64_t* bytes);

  // Replaces every unit name with its translation (NVLocalizedString). Called once
  // after the translations are installed, before other threads format sizes: the
  // tables are read without a lock.
  static void loadUnitNames();

  // Removes tabs, line feeds, carriage returns and blanks at both ends; returns text.
  static std::string& trim(std::string& text);
};

} // namespace NV

// Compact size in units of 1000 without a blank, for drive-layout reports:
// "999B", "1.5KB", "2.0MB", "12.35MB".
std::string format_size(uint64_t bytes);
