#include "backend/drive_ops/partitioning.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "backend/drive_ops/child_process.h"
#include "backend/drive_ops/drive_system.h"
#include "backend/media/media.h"
#include "common/log_file.h"
#include "common/posix_shims.h"

namespace TL {

namespace {

constexpr const char* kOperation = "TL::partitionAndFormatMedia";

// Microsoft basic data: the GPT type every system reads NTFS, FAT32 and exFAT from.
constexpr const char* kBasicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// How long the kernel (or udev) may take to show the new partition's device node.
constexpr int kNodeWaitSteps = 200;
constexpr uint64_t kNodeWaitStepUs = 50000;

const char* formatTool(int fileSystem) {
  switch (fileSystem) {
    case kFormatNtfs: return "mkfs.ntfs";
    case kFormatFat32: return "mkfs.vfat";
    case kFormatExfat: return "mkfs.exfat";
    default: return nullptr;
  }
}

// The formatting tool's arguments. The label is one argument of its own: whatever it holds,
// the tool sees it as the label and nothing else.
std::vector<std::string> formatArguments(int fileSystem, const norvale::u8string& label,
                                         const std::string& partition) {
  std::vector<std::string> arguments;
  switch (fileSystem) {
    case kFormatNtfs:
      arguments = {"-Q"};  // quick: no zeroing and no bad-sector scan of the partition
      if (!label.empty()) arguments.insert(arguments.end(), {"-L", label.bytes()});
      break;
    case kFormatFat32:
      arguments = {"-F", "32"};
      if (!label.empty()) arguments.insert(arguments.end(), {"-n", label.bytes()});
      break;
    case kFormatExfat:
      if (!label.empty()) arguments = {"-L", label.bytes()};
      break;
  }
  arguments.push_back(partition);
  return arguments;
}

// Code points no label may hold: controls, and the characters that the systems reading
// these volumes refuse in names.
bool forbiddenEverywhere(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr;
}

size_t utf16Length(const std::u32string& text) {
  size_t units = 0;
  for (const char32_t c : text) units += c > 0xFFFF ? 2 : 1;
  return units;
}

// Runs one tool; on failure appends its output to *errorText.
bool runTool(const std::string& tool, const std::vector<std::string>& arguments,
             const std::string& inputPath, std::string* errorText) {
  std::string line = tool;
  for (const std::string& argument : arguments) line += " " + argument;
  log_info("%s: running %s", kOperation, line.c_str());
  std::string output;
  const int result = run_process_collect(tool, arguments, output, inputPath);
  if (result == 0) return true;
  log_error("%s: \"%s\" failed with exit code %d", kOperation, tool.c_str(), result);
  if (errorText) errorText->append(output);
  return false;
}

// Flushes what the tools wrote to the device node out of the kernel's cache.
bool flushDevice(const std::string& path) {
  const int error = drive_flush_path(path);
  if (error != 0) {
    log_error("%s: Can't flush \"%s\": %d", kOperation, path.c_str(), error);
    return false;
  }
  return true;
}

// Deletes the script however the operation ends.
struct ScriptFile {
  std::string path;
  ~ScriptFile() { remove(); }
  void remove() {
    if (path.empty()) return;
    if (const int error = drive_delete_file(path); error != 0) {
      log_warning("%s: Can't delete \"%s\": %d", kOperation, path.c_str(), error);
    }
    path.clear();
  }
};

}  // namespace

std::string partitionScript(bool mbr, int fileSystem) {
  std::string type;
  if (fileSystem == kFormatNtfs || fileSystem == kFormatExfat)
    type = mbr ? "7" : kBasicDataType;
  else if (fileSystem == kFormatFat32)
    type = mbr ? "c" : kBasicDataType;  // MBR: FAT32 with LBA addressing
  else
    return std::string();
  // One partition with sfdisk's defaults: aligned to 1 MiB, up to the end of the drive.
  return std::string("label: ") + (mbr ? "dos" : "gpt") + "\ntype=" + type + "\n";
}

std::string checkVolumeLabel(int fileSystem, const norvale::u8string& label) {
  if (!formatTool(fileSystem)) return "unsupported file system";
  const std::u32string text = label.to_u32string();
  for (const char32_t c : text) {
    if (forbiddenEverywhere(c)) return "invalid character";
    // FAT labels are bytes of the reader's DOS code page: only ASCII reads back the same
    // everywhere, and a few more punctuation characters are refused.
    if (fileSystem == kFormatFat32 &&
        (c > 0x7E || std::strchr("+,.;=[]", static_cast<int>(c)) != nullptr))
      return "invalid character";
  }
  switch (fileSystem) {
    case kFormatFat32:
      if (label.size() > 11) return "too long";
      break;
    case kFormatExfat:
      if (utf16Length(text) > 11) return "too long";
      break;
    case kFormatNtfs:
      if (utf16Length(text) > 128) return "too long";
      break;
  }
  return std::string();
}

std::string partitionDevicePath(const std::string& devicePath, int number) {
  const bool endsInDigit =
      !devicePath.empty() && devicePath.back() >= '0' && devicePath.back() <= '9';
  return devicePath + (endsInDigit ? "p" : "") + std::to_string(number);
}

bool partitionAndFormatMedia(const std::string& givenPath, bool mbr, int fileSystem,
                             const norvale::u8string& label, std::string* errorText) {
  // Everything that can be refused is refused before any tool runs.
  const std::string script = partitionScript(mbr, fileSystem);
  if (script.empty()) {
    log_error("%s: Unsupported file system %d", kOperation, fileSystem);
    return false;
  }
  const std::string labelProblem = checkVolumeLabel(fileSystem, label);
  if (!labelProblem.empty()) {
    log_error("%s: Can't use the volume label: %s", kOperation, labelProblem.c_str());
    return false;
  }
  // An absolute path can't be taken for an option by the tools.
  if (givenPath.empty() || givenPath[0] != '/') {
    log_error("%s: Can't open disk: %d", kOperation, ENOENT);
    return false;
  }
  // The node itself, not a link to it (/dev/disk/by-id/...): its partitions are named
  // after it.
  std::string devicePath;
  if (const int error = drive_real_path(givenPath, &devicePath); error != 0) {
    log_error("%s: Can't open disk: %d", kOperation, error);
    return false;
  }

  int openError = 0;
  switch (drive_node_kind(devicePath, &openError)) {
    case DriveNodeKind::kWholeDisk:
      break;
    case DriveNodeKind::kOpenFailed:
      log_error("%s: Can't open disk: %d", kOperation, openError);
      return false;
    case DriveNodeKind::kNotBlockDevice:
      log_error("%s: Can't get device number: %d", kOperation, ENOTBLK);
      return false;
    case DriveNodeKind::kPartition:
      // Partitioning a partition would nest a table inside it: only whole disks are taken.
      log_error("%s: \"%s\" is a partition, not a disk", kOperation, devicePath.c_str());
      return false;
  }

  // The tools come from the system's own folders only, never from PATH.
  const std::string sfdisk = drive_find_system_tool("sfdisk");
  const std::string partx = drive_find_system_tool("partx");
  const std::string mkfs = drive_find_system_tool(formatTool(fileSystem));
  for (const auto& [path, name] : {std::pair{sfdisk, "sfdisk"}, std::pair{partx, "partx"},
                                   std::pair{mkfs, formatTool(fileSystem)}}) {
    if (path.empty()) {
      log_error("%s: file not found: \"%s\"", kOperation, name);
      return false;
    }
  }

  ScriptFile scriptFile;
  if (const int error = drive_write_temp_file("sfdisk", script, &scriptFile.path); error != 0) {
    if (scriptFile.path.empty())
      log_error("%s: Can't get temp file name: %d", kOperation, error);
    else
      log_error("%s: Can't write script", kOperation);
    return false;
  }

  // The new table replaces the old one, and the signatures of the old table and file
  // systems are wiped so that nothing recognises them afterwards.
  const bool partitioned = runTool(
      sfdisk, {"--wipe", "always", "--wipe-partitions", "always", devicePath},
      scriptFile.path, errorText);
  scriptFile.remove();
  if (!partitioned) return false;

  // sfdisk asks the kernel to read the new table again, which a kernel may decline while
  // the disk is open elsewhere; partx brings the kernel's partitions in line either way.
  if (!runTool(partx, {"-u", devicePath}, std::string(), errorText)) return false;
  const std::string partition = partitionDevicePath(devicePath, 1);
  int steps = 0;
  while (!drive_is_block_device(partition) && steps++ < kNodeWaitSteps)
    compat_usleep(kNodeWaitStepUs);
  if (!drive_is_block_device(partition)) {
    log_error("%s: The partition \"%s\" did not appear", kOperation, partition.c_str());
    return false;
  }

  if (!runTool(mkfs, formatArguments(fileSystem, label, partition), std::string(), errorText))
    return false;
  return flushDevice(partition) && flushDevice(devicePath);
}

bool partitionAndFormatMedia(const Media* media, bool mbr, int fileSystem,
                             const norvale::u8string& label, std::string* errorText) {
  const char* path = media_get_path(media);
  if (!path) {
    log_error("%s: Can't open disk: %d", kOperation, ENOENT);
    return false;
  }
  return partitionAndFormatMedia(std::string(path), mbr, fileSystem, label, errorText);
}

}  // namespace TL
