#pragma once
// The journaled "hfsplus" fixture unpacked into a test folder, with what the tests need to
// know of it read straight from its published layout: the volume header, the journal's
// place, the catalog's leaf nodes and the file records they hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace hfs_test {

struct FixtureFile {
  uint32_t id = 0;
  uint32_t parent = 0;
  int64_t size = 0;
  uint32_t first_block = 0;  // of the data fork's first extent
};

class FixtureVolume {
public:
  explicit FixtureVolume(const std::filesystem::path& dir) {
    path = testing_support::gunzipFixture("images/hfsplus.img.gz", dir, "hfsplus.img");
    if (path.empty()) return;
    bytes = testing_support::readFile(path);
    const auto* vh = data() + 1024;
    block_size = read_be32(vh + 40);
    const uint32_t jib = read_be32(vh + 12);
    journal_pos = static_cast<int64_t>(read_be64(data() + int64_t{jib} * block_size + 36));
    journal_size = static_cast<int64_t>(read_be64(data() + int64_t{jib} * block_size + 44));
    // The catalog file's extents, then its leaf chain from the header node.
    const uint8_t* fork = vh + 0x110;
    for (int i = 0; i < 8; ++i) {
      const uint32_t start = read_be32(fork + 16 + 8 * i), count = read_be32(fork + 20 + 8 * i);
      if (count) extents.push_back({start, count});
    }
    node_size = read_be16(node(0) + 32);
    uint32_t leaf = read_be32(node(0) + 24);
    for (int guard = 0; leaf != 0 && guard < 1000; ++guard) {
      const uint8_t* n = node(leaf);
      if (!n || n[8] != 0xFF) break;
      leaves.push_back(leaf);
      readRecords(n, nullptr, this);
      leaf = read_be32(n);
    }
  }

  bool ok() const { return !path.empty() && !leaves.empty() && journal_pos > 0; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  // Where catalog node n lies in the image, -1 outside the catalog's extents.
  int64_t nodePosition(uint32_t n) const {
    int64_t offset = int64_t{n} * node_size;
    for (auto [start, count] : extents) {
      const int64_t length = int64_t{count} * block_size;
      if (offset < length) return int64_t{start} * block_size + offset;
      offset -= length;
    }
    return -1;
  }
  const uint8_t* node(uint32_t n) const {
    const int64_t at = nodePosition(n);
    return at < 0 || at + node_size > static_cast<int64_t>(bytes.size()) ? nullptr : data() + at;
  }
  std::string nodeBytes(uint32_t n) const { return bytes.substr(static_cast<size_t>(nodePosition(n)), node_size); }

  std::filesystem::path path;
  std::string bytes;
  uint32_t block_size = 0;
  uint32_t node_size = 0;
  int64_t journal_pos = 0;
  int64_t journal_size = 0;
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  std::vector<uint32_t> leaves;
  std::map<std::string, FixtureFile> files;     // ASCII names of file records
  std::map<std::string, uint32_t> folders;      // ASCII names of folder records: id

  // ASCII names (other units as "?") of the folder and file records of a leaf node.
  std::vector<std::string> recordNames(uint32_t leaf) const {
    std::vector<std::string> names;
    if (const uint8_t* n = node(leaf)) readRecords(n, &names, nullptr);
    return names;
  }

private:
  void readRecords(const uint8_t* n, std::vector<std::string>* names, FixtureVolume* into) const {
    const int count = read_be16(n + 10);
    for (int i = 0; i < count; ++i) {
      const int at = read_be16(n + node_size - 2 * (i + 1));
      if (at < 14 || at + 8 > static_cast<int>(node_size)) continue;
      const uint8_t* key = n + at;
      const int keyLength = read_be16(key);
      const int units = read_be16(key + 6);
      if (at + 2 + keyLength + 2 > static_cast<int>(node_size) || 6 + 2 * units > keyLength) continue;
      std::string name;
      for (int u = 0; u < units; ++u) {
        const uint16_t c = read_be16(key + 8 + 2 * u);
        name.push_back(c < 128 ? static_cast<char>(c) : '?');
      }
      const uint8_t* rec = key + 2 + keyLength;
      const int type = read_be16(rec);
      if ((type == 1 || type == 2) && names) names->push_back(name);
      if (!into) continue;
      if (type == 1) into->folders[name] = read_be32(rec + 8);
      if (type == 2 && at + 2 + keyLength + 248 <= static_cast<int>(node_size)) {
        FixtureFile f;
        f.id = read_be32(rec + 8);
        f.parent = read_be32(key + 2);
        f.size = static_cast<int64_t>(read_be64(rec + 88));
        f.first_block = read_be32(rec + 104);
        into->files[name] = f;
      }
    }
  }
};

}  // namespace hfs_test
