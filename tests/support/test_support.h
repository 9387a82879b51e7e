#pragma once
// Helpers shared by the test programs: temporary folders, fixture lookup, skips, the
// environment, the engine's error list and calendar times.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh folder under TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// The shared fixtures folder (images with answer keys); empty when it is not there.
std::filesystem::path fixturesDir();

// The source tree's root: TESSARIL_SOURCE_DIR, or the folder this helper was built from.
std::filesystem::path sourceDir();

// The whole contents of a file (empty when it can't be read).
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// Every regular file below a folder, by its path there ("/a/b.txt"), with its bytes; empty
// when the folder is not there.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

// True when a program is on PATH.
bool haveProgram(const std::string& name);

// How many times longer than their own limits the tests wait for what they wait for: the
// whole number in TESSARIL_TEST_TIME_SCALE (1 to 100; 1 when unset or anything else). A
// test waits for an event, never for a time; its limit only keeps a test that will never
// see the event from hanging, and is generous already. A machine kept busy by other work
// can stretch the limits further with this one setting, which also multiplies CTest's time
// limits when the build is configured.
int timeScale();

// Makes image a 64 MiB FAT32 volume (mkfs.fat, mtools) holding one file, /PHOTO.JPG: 8,000,000
// bytes shaped as a JPEG (its markers around noise), which a deep scan finds by its content
// and walks to its end. Returns the image's byte range of the file's third MiB (2,048
// sectors, for a test to fail), or {-1, -1} when the tools are missing or failed.
std::pair<int64_t, int64_t> makeFat32WithJpeg(const std::filesystem::path& image);

// Runs a command through /bin/sh (tests only; never the product code) and returns its exit
// status, with standard output in *out when given.
int runCommand(const std::string& command, std::string* out = nullptr);

// Sets environment variables (a null value unsets one) for the life of the object, then
// puts the previous values back.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  void set(const char* name, const char* value);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The engine's error list as error_list_string() renders it; "(null)" when that fails.
std::string errorListText();

// Seconds since 1970 of a UTC calendar time.
int64_t utc(int year, int month, int day, int hour, int minute, int second);

} // namespace testing_support
