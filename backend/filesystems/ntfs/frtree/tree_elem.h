#pragma once
// One entry of a rebuilt directory tree: what the NTFS and FAT readers make of a directory
// entry or of a file's own metadata, and what the tree maps hold per directory.
#include <cstdint>
#include <string>

namespace tree {

struct Elem {
  // Flag word.
  static constexpr uint16_t DIRECTORY = 1;
  static constexpr uint16_t DELETED = 2;
  static constexpr uint16_t VISIBLE = 4;
  static constexpr uint16_t SELECTED = 8;
  static constexpr uint16_t EXPANDED = 16;
  static constexpr uint16_t INVALID_DIRECTORY = 32;
  static constexpr uint16_t HAS_UNREADABLE = 64;
  static constexpr uint16_t SYSTEM = 128;
  static constexpr uint16_t kLinkShift = 8;
  static constexpr uint16_t kLinkMask = 3 << kLinkShift;
  // Link kinds: listed by the parent only, made from the child's own metadata, or both.
  enum Link : uint16_t { TO = 0, FROM = 1, GOOD = 2 };
  // FAT maps only: whether the file's cluster chain agrees with the FAT.
  static constexpr uint16_t kFatStatusShift = 10;
  static constexpr uint16_t kFatStatusMask = 3 << kFatStatusShift;
  enum FatStatus : uint16_t { GOOD_IN_FAT = 0, BAD_IN_FAT = 1 };

  Elem() = default;
  // Visible, link kind TO.
  Elem(std::string name, int64_t address, int64_t index, int64_t size, int32_t time)
      : name(std::move(name)), address(address), index(index), size(size), time(time) {}

  bool has(uint16_t flag) const { return (flags & flag) != 0; }
  void setFlag(uint16_t flag, bool on) {
    flags = static_cast<uint16_t>(on ? flags | flag : flags & ~flag);
  }
  Link link() const { return static_cast<Link>((flags & kLinkMask) >> kLinkShift); }
  void setLink(Link kind) {
    flags = static_cast<uint16_t>((flags & ~kLinkMask) | (kind << kLinkShift));
  }
  FatStatus fatStatus() const {
    return static_cast<FatStatus>((flags & kFatStatusMask) >> kFatStatusShift);
  }
  void setFatStatus(FatStatus status) {
    flags = static_cast<uint16_t>((flags & ~kFatStatusMask) | (status << kFatStatusShift));
  }

  std::string name;
  int64_t address = -1;  // NTFS: MFT record number; FAT: first cluster
  int64_t index = -1;    // place in the directory's listing, -1 when not from one
  int64_t size = -1;
  int32_t time = -1;     // seconds since 1970
  uint16_t flags = VISIBLE;
  uint8_t hidden = 0;
};

} // namespace tree
