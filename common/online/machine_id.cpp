/*
 * Derives two salted identifiers of the computer from small system text files below a root folder,
 * and formats the kernel version. Data flows one way: readLine cleans a file's first line, the
 * source readers turn it into text, checkDataValidity joins the sources for type 2, and the hash
 * functions produce a MachineId. computeMachineId runs that path afresh, while cachedMachineId
 * keeps the first success in an atomic slot per type. The root folder is shared state behind a
 * mutex; changing it has no effect on a slot already filled.
 */
#include "common/online/machine_id.h"

#include <crypto++/sha.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "common/trace_hook.h"

namespace NV {

namespace {

constexpr int kTraceComponent = 117;

// Fixed salts: changing one changes every identifier the program sends.
constexpr uint8_t kSaltA[24] = {
    0xa5, 0xbf, 0x44, 0x62, 0x6a, 0x4b, 0x27, 0x5a, 0xcb, 0xfc, 0xaa, 0xe6,
    0x1c, 0x72, 0xb3, 0xca, 0xf3, 0x78, 0xd1, 0x4c, 0x72, 0x46, 0xb9, 0x00,
};
constexpr uint8_t kSaltB[128] = {
    0xaa, 0x54, 0xb0, 0x74, 0x0a, 0xc2, 0xea, 0x7c, 0x5c, 0x37, 0x4e, 0x1b,
    0x5d, 0x8e, 0x66, 0xd3, 0x9b, 0x87, 0x1c, 0x07, 0x95, 0x25, 0xb3, 0x2c,
    0x86, 0x4f, 0x04, 0xb1, 0x50, 0x71, 0xe0, 0x41, 0x12, 0x8b, 0xc4, 0x76,
    0xf4, 0xc6, 0xd6, 0x49, 0x49, 0xcf, 0x68, 0x43, 0x8b, 0x2a, 0xd0, 0x90,
    0x98, 0xc1, 0xad, 0xa1, 0x92, 0x73, 0xb4, 0x2d, 0x21, 0xfe, 0x76, 0xaf,
    0x11, 0xe4, 0x7a, 0xf8, 0x18, 0x44, 0x08, 0xcb, 0xe9, 0x51, 0xd0, 0x80,
    0x99, 0x8e, 0x8d, 0xc1, 0x07, 0xb7, 0xc1, 0x36, 0x11, 0xcb, 0x78, 0x37,
    0x4b, 0xaf, 0x1c, 0x38, 0xb1, 0xc2, 0x5d, 0x88, 0xc6, 0xed, 0x98, 0x3c,
    0x6d, 0x46, 0xd4, 0x10, 0xab, 0x90, 0xf1, 0x61, 0x95, 0x27, 0x37, 0x62,
    0x7f, 0xe9, 0xfe, 0xfb, 0x68, 0xd6, 0xe4, 0x41, 0xac, 0xd8, 0x0f, 0x79,
    0x3c, 0x44, 0x60, 0xb4, 0xe2, 0x7a, 0x02, 0x08,
};
constexpr uint8_t kSaltC[64] = {
    0xfc, 0x16, 0x3c, 0x83, 0x32, 0x0e, 0xbf, 0xf3, 0x64, 0x92, 0x67, 0xb3,
    0xe5, 0x1c, 0xab, 0xc7, 0x99, 0xad, 0xbd, 0x0d, 0x16, 0x8c, 0x68, 0xc2,
    0xbe, 0xb2, 0x1c, 0x54, 0x56, 0xa8, 0xc0, 0x92, 0x62, 0x0d, 0x9f, 0x2b,
    0x64, 0xd6, 0x35, 0x10, 0xf2, 0x1e, 0xf9, 0x28, 0x0a, 0x31, 0x66, 0xd9,
    0x5b, 0x37, 0x5f, 0x9e, 0x6d, 0x34, 0xc6, 0xac, 0xb4, 0x23, 0x38, 0xdf,
    0x22, 0xfc, 0x3c, 0x93,
};
// Takes the place of the board text when all three board files give nothing. Its 64 characters
// pass the minimum length of either source, so checkValidity reaches the comparison with it and
// checkDataValidity leaves it out of the identity text.
constexpr char kNoData[] = "44061AA9A18EEC751C1D2292A70AFAF7D97CE75AF53F29E2BE043B7349F71803";

// The do/while makes the macro one statement, so it can follow an if without braces; the message
// arguments are evaluated only when there is a logger.
#define MACHINE_TRACE(level, ...)                                                    \
  do {                                                                               \
    if (auto logger = traceGlobalLogger()) traceLog(logger, kTraceComponent, 0, level, __VA_ARGS__); \
  } while (0)

// The first line of a small system file, blanks around it cut; empty when unreadable.
// Only the first 4 KiB are read: these files are a line long.
std::string readLine(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer fails the stream at its end, but gcount still tells how many
  // bytes arrived; cutting to that drops the zero padding.
  text.resize(static_cast<size_t>(in.gcount()));
  text = text.substr(0, text.find('\n'));
  const auto blank = " \t\r\n";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  // For " ab \r" the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters remain.
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Hold this for every use of rootSlot. identityRoot returns a copy, so no caller keeps a reference
// past the lock.
std::mutex rootMutex;
std::filesystem::path& rootSlot() {
  static std::filesystem::path root = "/";
  return root;
}

// One slot per type; an identifier once published never changes and lives to the end.
std::atomic<const MachineId*> cacheSlots[2];

// One contributor to the type 2 identity text. minLength applies to the text as read, before
// removeDashes takes effect; id appears only in traces.
struct IdentitySource {
  int id;
  std::string (*getter)(const std::filesystem::path&);
  size_t minLength;
  bool removeDashes;
};

std::string guidSource(const std::filesystem::path& root) { return readMachineGuid(root); }
std::string boardSource(const std::filesystem::path& root) { return baseboardText(root); }

// Sources are joined in this order, so reordering them or changing a flag would alter type 2
// identifiers.
constexpr IdentitySource kSources[] = {
    {1, guidSource, 32, true},
    {2, boardSource, 1, false},
};

}  // namespace

const char* defaultMachineIdText() { return "00000000-0000-0000-C000-000000000046"; }
const char* noDataMarker() { return kNoData; }

std::string MachineId::toText() const {
  size_t count = type == 1 ? 20 : type == 2 ? 32 : 0;
  if (count == 0) return defaultMachineIdText();
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, then before every fourth byte from 16 on. Type 1 gets
    // 5 of them (40 digits + 5 = 45), type 2 gets 8 (64 + 8 = 72).
    if (i >= 4 && ((i < 12 && i % 2 == 0) || (i >= 16 && i % 4 == 0))) text += '-';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::vector<uint8_t> MachineId::identityBytes() const {
  const size_t count = type == 1 ? 20 : type == 2 ? 32 : 16;
  return {digest.begin(), digest.begin() + static_cast<long>(count)};
}

std::filesystem::path identityRoot() {
  std::lock_guard lock(rootMutex);
  return rootSlot();
}

void setIdentityRoot(std::filesystem::path root) {
  std::lock_guard lock(rootMutex);
  rootSlot() = std::move(root);
}

std::string readMachineGuid(const std::filesystem::path& root) {
  std::string guid = readLine(root / "etc/machine-id");
  if (guid.empty()) MACHINE_TRACE(1, "kp");
  return guid;
}

BaseboardInfo readBaseboard(const std::filesystem::path& root) {
  const auto dmi = root / "sys/class/dmi/id";
  BaseboardInfo info;
  info.Manufacturer = readLine(dmi / "board_vendor");
  info.Product = readLine(dmi / "board_name");
  info.SerialNumber = readLine(dmi / "board_serial");
  return info;
}

// The fields are joined without separators, and one readable field is enough: vendor "A", name "B"
// and no serial number give "AB", not the marker.
std::string baseboardText(const std::filesystem::path& root) {
  const BaseboardInfo info = readBaseboard(root);
  std::string text = info.Manufacturer + info.Product + info.SerialNumber;
  return text.empty() ? kNoData : text;
}

data_validity checkValidity(const std::string& value, size_t minLength) {
  if (value.size() < minLength) return data_validity::invalid;
  if (value == kNoData) return data_validity::unavailable;
  return data_validity::valid;
}

// An invalid source ends the walk and may leave earlier values in text, so a caller must drop the
// text on false, as computeMachineId does.
bool checkDataValidity(std::string& text, const std::filesystem::path& root) {
  for (const auto& source : kSources) {
    std::string value = source.getter(root);
    switch (checkValidity(value, source.minLength)) {
      case data_validity::invalid:
        MACHINE_TRACE(1, "%d", source.id);
        return false;
      case data_validity::unavailable:
        MACHINE_TRACE(6, "UA%d", source.id);
        // Leaves only the switch, not the loop: a silent board is skipped and the machine id alone
        // makes the identity text.
        break;
      case data_validity::valid:
        if (source.removeDashes) std::erase(value, '-');
        text += value;
        break;
    }
  }
  return true;
}

// Hashes the text exactly as given, dashes included, unlike the type 2 path. SHA-1 fills 20 of the
// 32 digest bytes; the rest stay zero.
MachineId hashMachineGuid(const std::string& guid) {
  MachineId id;
  id.type = 1;
  CryptoPP::SHA1 sha;
  sha.Update(reinterpret_cast<const CryptoPP::byte*>(guid.data()), guid.size());
  sha.Update(kSaltA, sizeof kSaltA);
  sha.Final(id.digest.data());
  return id;
}

// The 64-byte SHA-512 result is itself the input of the second round, whose 32 bytes fill the
// digest. The order of the Update calls is part of the identifier.
MachineId hashBaseboard(const std::string& identityText) {
  CryptoPP::byte inner[CryptoPP::SHA512::DIGESTSIZE];
  CryptoPP::SHA512 sha512;
  sha512.Update(reinterpret_cast<const CryptoPP::byte*>(identityText.data()), identityText.size());
  sha512.Update(kSaltB, sizeof kSaltB);
  sha512.Final(inner);
  MachineId id;
  id.type = 2;
  CryptoPP::SHA256 sha256;
  sha256.Update(inner, sizeof inner);
  sha256.Update(kSaltC, sizeof kSaltC);
  sha256.Final(id.digest.data());
  return id;
}

int computeMachineId(MachineId& id, int type, const std::filesystem::path& root) {
  id = MachineId{};
  if (type == 1) {
    const std::string guid = readMachineGuid(root);
    // 21 characters are enough here, while the type 2 path asks for 32 of the same text: a
    // 25-character id yields a type 1 identifier but no type 2.
    if (guid.size() > 20) id = hashMachineGuid(guid);
  } else if (type == 2) {
    std::string text;
    if (checkDataValidity(text, root)) id = hashBaseboard(text);
  }
  return id.type;
}

int cachedMachineId(MachineId& id, int type, bool* wasCached) {
  if (wasCached) *wasCached = false;
  id = MachineId{};
  if (type != 1 && type != 2) return 0;
  auto& slot = cacheSlots[type - 1];
  // Acquire pairs with the release in the exchange below, so the digest behind the pointer is
  // fully written before it is copied.
  if (const MachineId* stored = slot.load(std::memory_order_acquire)) {
    id = *stored;
    if (wasCached) *wasCached = true;
    return type;
  }
  auto fresh = std::make_unique<MachineId>();
  if (computeMachineId(*fresh, type) != type) {
    id = MachineId{};
    return 0;
  }
  const MachineId* expected = nullptr;
  // Several threads may compute at once, but one exchange wins. A failed exchange puts the
  // published pointer into expected, and the unique_ptr frees this thread's own copy.
  if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    id = *fresh.release();  // lives as long as the process
  } else {
    id = *expected;  // another thread published first
  }
  return type;
}

// Goes around the cache, so it follows a changed root folder.
std::optional<std::string> machineIdText() {
  MachineId id;
  if (computeMachineId(id, 1) != 1) return std::nullopt;
  return id.toText();
}

std::string osVersionString() {
  utsname name{};
  if (uname(&name) != 0) return {};
  int major = 0, minor = 0, patch = 0;
  // Two numbers are enough: "6.1.0-13" reads all three, while "6.1-rc2" stops after two and keeps
  // patch 0, so both give "6.1.0".
  if (std::sscanf(name.release, "%d.%d.%d", &major, &minor, &patch) < 2) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, patch);
  return text;
}

}  // namespace NV
