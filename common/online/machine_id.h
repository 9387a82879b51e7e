#pragma once
// Two stable identifiers of this computer, each a salted digest, so that service requests
// can name the machine they come from without sending raw hardware data:
//   type 1: SHA-1 of the machine id text (/etc/machine-id) and salt A, 20 bytes;
//   type 2: SHA-256 of (SHA-512 of the identity text and salt B) and salt C, 32 bytes,
//           where the identity text is the machine id without dashes followed by the
//           board's vendor, name and serial number (/sys/class/dmi/id).
// The usage analytics send the type-1 text; promotions send the type-2 text and seal their
// envelope with the type-2 digest. Also the system version text ("6.1.0" of the kernel).
//
// The sources are read below a root folder, "/" unless a test points it at a fake tree.
// Every failure gives an absent identifier (type 0), never an error.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace NV {

// The verdict on one identity source.
enum class data_validity { valid = 0, invalid = 1, unavailable = 2 };

struct BaseboardInfo {
  std::string SerialNumber;
  std::string Manufacturer;
  std::string Product;
};

struct MachineId {
  int type = 0;  // 0 none, 1 or 2
  std::array<uint8_t, 32> digest{};

  // Uppercase hexadecimal of the digest with dashes: type 1 as 8-4-4-4-12-8 digits
  // (45 characters), type 2 as 8-4-4-4-12-8-8-8-8 (72); any other type the default text.
  std::string toText() const;
  // The bytes that key the request envelope: the first 20 digest bytes for type 1, all 32
  // for type 2, the first 16 (zero) bytes for any other type.
  std::vector<uint8_t> identityBytes() const;
};

// "00000000-0000-0000-C000-000000000046": where a text is needed and no identifier exists.
const char* defaultMachineIdText();

// The 64 uppercase hexadecimal digits baseboardText answers when the board says nothing.
const char* noDataMarker();

// The folder the sources are read below ("/" by default). Set it before the first cached
// identifier is made; cached identifiers are never recomputed.
std::filesystem::path identityRoot();
void setIdentityRoot(std::filesystem::path root);

// The machine id text as stored (first line, surrounding blanks cut), empty when missing.
std::string readMachineGuid(const std::filesystem::path& root = identityRoot());
// The board's vendor, name and serial number, each empty when not readable.
BaseboardInfo readBaseboard(const std::filesystem::path& root = identityRoot());
// Manufacturer, Product and SerialNumber joined, or noDataMarker() when that is empty.
std::string baseboardText(const std::filesystem::path& root = identityRoot());

// Judges one source's value: shorter than minLength invalid, the no-data marker
// unavailable, anything else valid.
data_validity checkValidity(const std::string& value, size_t minLength);
// Appends the identity text of the sources to text; false when a source was invalid.
bool checkDataValidity(std::string& text, const std::filesystem::path& root = identityRoot());

// The digest steps (the type of the result is 1, or 2).
MachineId hashMachineGuid(const std::string& guid);
MachineId hashBaseboard(const std::string& identityText);

// Computes afresh; returns the type obtained: the requested one, or 0 (id zeroed).
int computeMachineId(MachineId& id, int type, const std::filesystem::path& root = identityRoot());
// The process-wide identifier of type 1 or 2, computed on first use and kept; wasCached
// tells whether it was there already. Any other type, or a failed computation: id zeroed,
// flag cleared, 0 returned (a later call tries again).
int cachedMachineId(MachineId& id, int type, bool* wasCached = nullptr);
// The type-1 text computed afresh; nothing when there is no type-1 identifier.
std::optional<std::string> machineIdText();

// The system version "%d.%d.%d" (major, minor and patch level of the kernel release),
// empty when it cannot be read.
std::string osVersionString();

}  // namespace NV
