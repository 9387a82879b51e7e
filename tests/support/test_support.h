#pragma once
// Helpers shared by the test programs: temporary folders, fixture lookup, skips.
#include <filesystem>
#include <string>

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

// The whole contents of a file (empty when it can't be read).
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// True when a program is on PATH.
bool haveProgram(const std::string& name);

// Runs a command through /bin/sh (tests only; never the product code) and returns its exit
// status, with standard output in *out when given.
int runCommand(const std::string& command, std::string* out = nullptr);

} // namespace testing_support
