#include "backend/scan_store/recovered_naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/log_file.h"
#include "common/status.h"
#include "common/text_encoding.h"
#include "common/utf8_length.h"

namespace {

// Set from the GUI thread, read by recovery on the engine thread; a change takes effect with
// the next name.
std::atomic<int> gNameMode{kRecoverNameWindows};

constexpr size_t kMaxNameBytes = 255;
constexpr int kMaxRenames = 4999;  // suffixes 1 to 4,998 are tried

void appendEscape(std::string& out, unsigned char byte) {
    char escaped[3];
    escape_name_byte(byte, escaped);
    out.append(escaped, 3);
}

// Under the Windows rules every control character is refused, DEL (0x7F) with those below
// 0x20.
bool refusedAscii(unsigned char c, bool windows) {
    if (!windows) return c == '/';
    return (c >= 0x01 && c <= 0x1F) || c == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr;
}

bool startsWithWord(const std::string& s, const char* const* words, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (s.compare(0, 3, words[i]) == 0) return true;
    }
    return false;
}

// Reserved device words of the Windows rules: "CON", "CON.txt" -> "CON#00", "CON#00.txt";
// "LPT1.txt" -> "LPT1#00.txt". Case-sensitive.
void markReservedWord(std::string& s) {
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    static const char* const kPorts[] = {"COM", "LPT"};
    if (s.size() < 3) return;
    if (startsWithWord(s, kDevices, 4) && (s.size() == 3 || s[3] == '.')) {
        s.insert(3, "#00");
    } else if (s.size() >= 4 && startsWithWord(s, kPorts, 2) && s[3] >= '1' && s[3] <= '9' &&
               (s.size() == 4 || s[4] == '.')) {
        s.insert(4, "#00");
    }
}

// The whole sanitized name, before any cut.
std::string sanitizeWhole(const char* name, bool windows) {
    std::string out;
    if (!name) name = "";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
    const unsigned char* const end = p + std::strlen(reinterpret_cast<const char*>(p));
    while (*p) {
        if (*p < 0x80) {
            if (!refusedAscii(*p, windows) && valid_name_char(p, 1)) out.push_back(static_cast<char>(*p));
            else appendEscape(out, *p);
            ++p;
            continue;
        }
        const size_t length = utf8_sequence_length(p, static_cast<size_t>(end - p));
        if (length == 0) {
            appendEscape(out, *p);
            ++p;
        } else if (valid_name_char(p, length)) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            for (size_t i = 0; i < length; ++i) appendEscape(out, p[i]);
            p += length;
        }
    }
    if (windows) {
        markReservedWord(out);
        if (out.empty() || out.back() == ' ' || out.back() == '.') out += "#00";
    } else if (out.empty() || out == "." || out == "..") {
        // "." and ".." would name the folder itself or its parent.
        out += "#00";
    }
    return out;
}

// Cuts a sanitized (valid UTF-8) name to at most maxLength bytes without splitting a
// character. A cut that leaves nothing, "." or ".." gives "#00".
void cutName(std::string& s, size_t maxLength) {
    if (s.size() <= maxLength) return;
    size_t cut = maxLength;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    if (s.empty() || s == "." || s == "..") s = "#00";
}

// Writes the name after the folder in the path buffer (the caller checked the room).
void placeName(recover_path* path, const std::string& name) {
    const size_t start = path->length == 0 ? 0 : static_cast<size_t>(path->length) + 1;
    std::string placed = name;
    cutName(placed, static_cast<size_t>(recover_path::kMaxPath) - start);
    std::memcpy(path->text + start, placed.data(), placed.size());
    path->text[start + placed.size()] = '\0';
}

bool somethingAt(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;  // a link counts, even a dangling one
}

void copyBounded(char* buffer, size_t size, const std::string& text) {
    if (!buffer || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Drops the last character (a lead byte and its continuation bytes) of the text.
void dropLastCharacter(std::string& s) {
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty()) s.pop_back();
}

} // namespace

void set_recover_name_mode(int mode) { gNameMode.store(mode); }

int get_recover_name_mode() { return gNameMode.load(); }

void escape_name_byte(unsigned char byte, char out[3]) {
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = '#';
    out[1] = kHex[byte >> 4];
    out[2] = kHex[byte & 0x0F];
}

std::string sanitize_file_name(const char* name, size_t maxLength) {
    std::string out = sanitizeWhole(name, gNameMode.load() != kRecoverNameUnix);
    cutName(out, maxLength < 3 ? 3 : maxLength);
    return out;
}

int get_recover_filename(recover_path* path, bool keyNames, int existingBehaviour,
                         const char* name, char* nameBuffer, size_t nameBufferSize,
                         const char** outPath) {
    if (!path) return status::kBadArgument;
    // At least "#00" must fit after the folder and its separator.
    if (path->length < 0 || path->length > recover_path::kMaxPath - 4) return status::kBadArgument;
    if (outPath) *outPath = path->text;
    if (!name) name = "";

    // The unsanitized name as the name buffer holds it.
    std::string given(name);
    if (nameBuffer && nameBufferSize > 0 && given.size() > nameBufferSize - 1) given.resize(nameBufferSize - 1);
    copyBounded(nameBuffer, nameBufferSize, given);
    placeName(path, sanitize_file_name(given.c_str(), kMaxNameBytes));
    if (keyNames || existingBehaviour != kRecoverExistingRename || !somethingAt(path->text)) {
        return status::kOk;
    }
    return get_free_recover_filename(path, given.c_str(), nameBuffer, nameBufferSize,
                                     [](const char* placed) { return somethingAt(placed); });
}

int get_free_recover_filename(recover_path* path, const char* name, char* nameBuffer, size_t nameBufferSize,
                              const std::function<bool(const char* path)>& taken) {
    if (!path) return status::kBadArgument;
    if (path->length < 0 || path->length > recover_path::kMaxPath - 4) return status::kBadArgument;
    if (!name) name = "";
    std::string given(name);
    if (nameBuffer && nameBufferSize > 0 && given.size() > nameBufferSize - 1) given.resize(nameBufferSize - 1);

    if (given.size() > kMaxNameBytes) given.resize(kMaxNameBytes);
    const size_t dot = given.rfind('.');
    const bool hasExtension = dot != std::string::npos;
    std::string base = hasExtension ? given.substr(0, dot) : given;
    std::string extension = hasExtension ? given.substr(dot + 1) : std::string();
    const size_t suffixLength = 3;  // "-01"
    const size_t sum = base.size() + suffixLength + extension.size();
    if (sum > kMaxNameBytes) {
        const size_t excess = sum - kMaxNameBytes;
        if (base.size() > excess) base.resize(base.size() - excess);
        else extension.erase(0, extension.size() < suffixLength ? extension.size() : suffixLength);
    }

    const bool windows = gNameMode.load() != kRecoverNameUnix;
    for (int n = 1;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%02d", n);
        std::string candidate;
        std::string sanitized;
        // Escapes can make the sanitized name longer than the raw one; the base gives way so
        // that the cut to 255 bytes never takes the suffix (which would repeat one name).
        for (;;) {
            candidate = base + suffix + (hasExtension ? "." : "") + extension;
            sanitized = sanitizeWhole(candidate.c_str(), windows);
            if (sanitized.size() <= kMaxNameBytes || base.empty()) break;
            dropLastCharacter(base);
        }
        cutName(sanitized, kMaxNameBytes);
        copyBounded(nameBuffer, nameBufferSize, candidate);
        placeName(path, sanitized);
        if (n >= kMaxRenames) {
            log_error("%s: too many renames for %s", "get_recover_filename", log_name(name).c_str());
            return status::kNoFreeName;
        }
        if (!taken(path->text)) return status::kOk;
    }
}

std::string incomplete_file_name(const std::string& leaf, int n, size_t maxLength) {
  const size_t dot = leaf.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0;
  std::string stem = hasExt ? leaf.substr(0, dot) : leaf;
  std::string ext = hasExt ? leaf.substr(dot) : std::string();
  std::string tail = " (incomplete)";
  if (n > 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02d", n);
    tail += suffix;
  }
  // An extension that leaves no room for the mark is part of the stem.
  if (tail.size() + ext.size() + 1 > maxLength) {
    stem = leaf;
    ext.clear();
  }
  const size_t room = maxLength > tail.size() + ext.size() ? maxLength - tail.size() - ext.size() : 0;
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + tail + ext;
}

namespace {

// Whether a failed renameat2 with RENAME_NOREPLACE says the file system does not do that
// kind of rename (most FUSE file systems: ntfs-3g, lowntfs-3g, exfat-fuse), not that the name
// is taken.
bool noReplaceRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

int rename_no_replace(int dirFd, const char* from, const char* to) {
  if (renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
  if (!noReplaceRefused(errno)) return -1;
  // A second name made for the file never replaces anything (EEXIST), and the first is then
  // dropped. Preferred to a rename over a placeholder: ntfs-3g moves a file it renames over
  // aside under its name plus a suffix, which a name near the longest cannot take, and leaves
  // it behind under a cut name.
  if (linkat(dirFd, from, dirFd, to, 0) == 0) {
    unlinkat(dirFd, from, 0);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // The name is taken by a placeholder made here, exclusively: whatever was at `to` stays
  // (EEXIST), and the rename then replaces only the placeholder this call made.
  const int placeholder = openat(dirFd, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (placeholder < 0) return -1;
  ::close(placeholder);
  if (renameat(dirFd, from, dirFd, to) == 0) return 0;
  const int error = errno;
  unlinkat(dirFd, to, 0);
  errno = error;
  return -1;
}

int keep_as_incomplete(int dirFd, const char* from, const char* leaf, std::string* kept) {
  if (!from || !leaf || !kept) {
    errno = EINVAL;
    return -1;
  }
  for (int n = 0; n <= 4998; ++n) {
    const std::string candidate = incomplete_file_name(leaf, n);
    if (rename_no_replace(dirFd, from, candidate.c_str()) == 0) {
      *kept = candidate;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}
