#pragma once
// A FAT32 volume striped over two member images, for tests of RAID layouts: its metadata lies
// in stripes that 32 KiB and 64 KiB layouts share, so only a file's own content can tell them
// apart.
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

// A python program writing 300,000 random bytes to its argv[1]: a file of no known type,
// whose content cannot tell layouts apart.
inline constexpr const char* kRandomFileWriter =
    "import random,sys;r=random.Random(5);open(sys.argv[1],'wb').write(bytes(r.getrandbits(8) for _ in range(300000)))";
// One writing a PNG of 40 IDAT chunks of random bytes, whose chunk checksums read whole only
// through the right layout.
inline constexpr const char* kPngFileWriter =
    "import random,struct,sys,zlib\n"
    "r=random.Random(5)\n"
    "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
    "out=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',640,480,8,2,0,0,0))\n"
    "for _ in range(40): out+=chunk(b'IDAT',bytes(r.getrandbits(8) for _ in range(7500)))\n"
    "open(sys.argv[1],'wb').write(out+chunk(b'IEND',b''))";

struct StripedFatPair {
  std::filesystem::path file;  // the file as written, dir/name
  std::filesystem::path a, b;  // the members, a holding the volume's first stripe
  std::string bytesA, bytesB;  // their bytes, to check that nothing wrote to them
};

// A FAT32 volume (mkfs.fat -s 1, 49,920 sectors) holding NOTES.TXT and the file name, which
// the python program writer writes, cut into 64 KiB stripes dealt to a.img and b.img in dir.
// Empty when a tool is missing or failed.
inline std::optional<StripedFatPair> makeStripedFatPair(const std::filesystem::path& dir, const std::string& name,
                                                        const std::string& writer) {
  for (const char* program : {"mkfs.fat", "mcopy", "python3"})
    if (!haveProgram(program)) return std::nullopt;
  StripedFatPair pair;
  pair.file = dir / name;
  const std::filesystem::path volume = dir / "volume.img", notes = dir / "NOTES.TXT", program = dir / "write.py";
  writeFile(notes, "a few words\n");
  writeFile(program, writer);
  if (runCommand("python3 '" + program.string() + "' '" + pair.file.string() + "' && mkfs.fat -C -F 32 -s 1 '" +
                 volume.string() + "' 49920 >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -i '" + volume.string() +
                 "' '" + notes.string() + "' '" + pair.file.string() + "' ::/") != 0)
    return std::nullopt;
  const std::string whole = readFile(volume);
  for (size_t at = 0; at < whole.size(); at += 65536)
    (at / 65536 % 2 ? pair.bytesB : pair.bytesA) += whole.substr(at, 65536);
  pair.a = dir / "a.img";
  pair.b = dir / "b.img";
  writeFile(pair.a, pair.bytesA);
  writeFile(pair.b, pair.bytesB);
  return pair;
}

}  // namespace testing_support
