#pragma once
// Disk images made by independent tools for the disk-image tests: a raw FAT16 disk written by
// mkfs.fat and mtools, converted by qemu-img into the container formats. Every maker returns
// an empty path when a tool is missing or fails, so the caller can skip.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace qemu_image_test {

inline bool haveTools() {
  return testing_support::haveProgram("mkfs.fat") && testing_support::haveProgram("mmd") &&
         testing_support::haveProgram("mcopy") && testing_support::haveProgram("qemu-img");
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Deterministic bytes that do not compress to nothing.
inline std::string patternBytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// An 8 MiB FAT16 disk of 1 KiB clusters with a folder and files of 1 KB to 2.5 MB (so data crosses 1 MiB
// blocks and 64 KiB grains); most of the disk stays zero. dir/"fat.raw", or empty.
inline std::filesystem::path makeFatDisk(const std::filesystem::path& dir) {
  if (!haveTools()) return {};
  const std::filesystem::path raw = dir / "fat.raw";
  testing_support::writeFile(raw, std::string());
  std::filesystem::resize_file(raw, 8 * 1024 * 1024);
  if (testing_support::runCommand("mkfs.fat -F 16 -s 2 -n TESSARIL -i 5EED0042 " + quoted(raw) +
                                  " >/dev/null 2>&1") != 0)
    return {};
  if (testing_support::runCommand("mmd -i " + quoted(raw) + " ::/Docs >/dev/null 2>&1") != 0)
    return {};
  const struct {
    const char* name;
    size_t size;
  } files[] = {{"small.txt", 1000}, {"Docs/middle.bin", 300 * 1024}, {"Docs/large.bin", 2500 * 1024}};
  uint32_t seed = 1;
  for (const auto& file : files) {
    const std::filesystem::path source = dir / ("source" + std::to_string(seed));
    testing_support::writeFile(source, patternBytes(file.size, seed++));
    if (testing_support::runCommand("mcopy -i " + quoted(raw) + " " + quoted(source) + " ::/" +
                                    file.name + " >/dev/null 2>&1") != 0)
      return {};
    std::filesystem::remove(source);
  }
  return raw;
}

// qemu-img convert of raw into dir/name with the output options (for example
// "-O vdi -o static=on"); empty when the conversion fails.
inline std::filesystem::path convert(const std::filesystem::path& raw,
                                     const std::filesystem::path& dir, const std::string& name,
                                     const std::string& options) {
  const std::filesystem::path out = dir / name;
  if (testing_support::runCommand("qemu-img convert -f raw " + options + " " + quoted(raw) + " " +
                                  quoted(out) + " >/dev/null 2>&1") != 0)
    return {};
  return out;
}

} // namespace qemu_image_test
