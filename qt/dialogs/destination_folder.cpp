#include "qt/dialogs/destination_folder.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include "backend/media/platform/linux/volumes_linux.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/number_formatter.h"
#include "common/path.h"
#include "qt/shell/child_programs.h"

namespace fs = std::filesystem;

namespace {

const QString kDestinationKey = QStringLiteral("RecoverDestination");

// Devices visited when following stacked devices down to the disks they sit on.
constexpr size_t kMaxStackedDevices = 64;

std::string sysBlock(dev_t dev) {
  return "/sys/dev/block/" + std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev));
}

// "M:m\n" as a device number.
bool readDevNumber(const fs::path& file, dev_t* out) {
  std::ifstream in(file);
  unsigned major = 0, minor = 0;
  char colon = 0;
  if (!(in >> major >> colon >> minor) || colon != ':') return false;
  *out = ::makedev(major, minor);
  return true;
}

// The whole disk a device belongs to: itself, or the disk of a partition.
dev_t wholeDisk(dev_t dev) {
  const fs::path node = sysBlock(dev);
  std::error_code error;
  if (!fs::exists(node / "partition", error)) return dev;
  const fs::path resolved = fs::canonical(node, error);
  dev_t parent = dev;
  if (!error && readDevNumber(resolved.parent_path() / "dev", &parent)) return parent;
  return dev;
}

// The devices a device is built from: the members of a device-mapper or md device, and the
// device holding a loop device's image file.
std::vector<dev_t> lowerDevices(dev_t dev) {
  std::vector<dev_t> lower;
  const fs::path node = sysBlock(dev);
  std::error_code error;
  for (fs::directory_iterator it(node / "slaves", error), end; !error && it != end; it.increment(error)) {
    dev_t slave = 0;
    if (readDevNumber(it->path() / "dev", &slave)) lower.push_back(slave);
  }
  std::ifstream backing(node / "loop" / "backing_file");
  std::string file;
  struct stat st {};
  if (backing && std::getline(backing, file) && ::stat(file.c_str(), &st) == 0) lower.push_back(st.st_dev);
  return lower;
}

// The block device of the file system that holds an absolute, resolved path; false when it
// is not on one (tmpfs and other virtual file systems).
bool deviceOfFolder(const std::string& folder, dev_t* out) {
  const auto mounts = NV::platform::readMountTable();
  const std::string point = NV::platform::mountPointOf(mounts, folder);
  if (point.empty()) return false;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint != point) continue;
    uint32_t major = 0, minor = 0;
    if (!NV::platform::mountDevice(*it, &major, &minor)) return false;
    *out = ::makedev(major, minor);
    return true;
  }
  return false;
}

bool onSource(const std::string& folder, const std::vector<std::string>& sourceDevices) {
  std::set<dev_t> sourceDisks;
  for (const std::string& device : sourceDevices) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) sourceDisks.insert(wholeDisk(st.st_rdev));
  }
  if (sourceDisks.empty()) return false;
  dev_t start = 0;
  if (!deviceOfFolder(folder, &start)) return false;
  std::set<dev_t> seen;
  std::deque<dev_t> queue{start};
  while (!queue.empty() && seen.size() < kMaxStackedDevices) {
    const dev_t dev = queue.front();
    queue.pop_front();
    if (!seen.insert(dev).second) continue;
    if (sourceDisks.count(wholeDisk(dev))) return true;
    for (dev_t lower : lowerDevices(dev)) queue.push_back(lower);
  }
  return false;
}

bool inside(const fs::path& folder, const std::string& workspace) {
  if (workspace.empty()) return false;
  std::error_code error;
  const fs::path base = fs::weakly_canonical(fs::path(workspace), error);
  if (error || base.empty()) return false;
  const fs::path relative = folder.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

QString byteText(uint64_t bytes) { return QString::fromStdString(NV::NumberFormatter().formatBytes(bytes, 0, 1)); }

DestinationFolder::Chooser& chooser() {
  static DestinationFolder::Chooser installed;
  return installed;
}

}  // namespace

std::vector<std::string> sourceDevicesOf(const TL::Disk* disk) {
  std::vector<std::string> devices;
  if (!disk) return devices;
  if (!disk->rawPath().empty()) devices.push_back(disk->rawPath());
  if (const auto set = disk->raidSet()) {
    const int32_t count = std::clamp(set->member_count, 0, kRaidMaxMembers);
    for (int32_t i = 0; i < count; ++i) {
      const RaidMember& member = set->members[i];
      devices.emplace_back(member.device, strnlen(member.device, sizeof member.device));
    }
  }
  return devices;
}

DestinationProblem checkDestination(const std::string& folder, const std::vector<std::string>& sourceDevices,
                                    const std::string& workspace, uint64_t* freeBytes) {
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(folder), error);
  if (folder.empty() || error || !fs::is_directory(resolved, error)) return DestinationProblem::Missing;
  if (onSource(resolved.string(), sourceDevices)) return DestinationProblem::OnSource;
  if (inside(resolved, workspace)) return DestinationProblem::InsideWorkspace;
  struct statvfs info {};
  if (::statvfs(resolved.c_str(), &info) != 0) return DestinationProblem::Missing;
  if (info.f_flag & ST_RDONLY) return DestinationProblem::ReadOnly;
  const uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  if (freeBytes) *freeBytes = available;
  if (available < kDestinationMinFree) return DestinationProblem::Full;
  return DestinationProblem::None;
}

DestinationFolder::DestinationFolder(std::shared_ptr<TL::Engine> engine) : engine_(std::move(engine)) {}

void DestinationFolder::setChooser(Chooser chooser) { ::chooser() = std::move(chooser); }

QString DestinationFolder::lastFolder() { return QSettings().value(kDestinationKey, QString()).toString(); }

QString DestinationFolder::validateFolder(const QString& folder, const TL::Disk* disk) {
  const std::string workspace = engine_ ? engine_->CopyWorkspace().bytes() : std::string();
  uint64_t freeBytes = 0;
  switch (checkDestination(folder.toStdString(), sourceDevicesOf(disk), workspace, &freeBytes)) {
    case DestinationProblem::None:
      return QString();
    case DestinationProblem::Missing:
      return tr("This location no longer exists.");
    case DestinationProblem::OnSource:
      return tr("This location is on the same drive as the volume selected for scanning.");
    case DestinationProblem::InsideWorkspace:
      return tr("This location is inside the temporary storage location.");
    case DestinationProblem::ReadOnly:
      return tr("This location is read-only.");
    case DestinationProblem::Full:
      return tr("This location must have %1 free space available, but only has %2.")
          .arg(byteText(kDestinationMinFree), byteText(freeBytes));
  }
  return QString();
}

QString DestinationFolder::selectFolder(std::shared_ptr<TL::Disk> disk) {
  QString start = lastFolder();
  if (start.isEmpty()) start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (start.isEmpty()) start = QDir::homePath();
  const QString caption = tr("Select a destination folder for recovered files.");
  for (;;) {
    const QString answer = chooser() ? chooser()(caption, start)
                                     : QFileDialog::getExistingDirectory(nullptr, caption, start,
                                                                         QFileDialog::ShowDirsOnly);
    if (answer.isEmpty()) return QString();
    start = answer;
    const QString folder = QDir::toNativeSeparators(answer);
    const QString reason = validateFolder(folder, disk.get());
    if (reason.isNull()) {
      QSettings().setValue(kDestinationKey, folder);
      return folder;
    }
    QMessageBox box(QMessageBox::Warning, QString(), tr("The selected location is invalid. Please try again."));
    box.setInformativeText(reason);
    execModal(box);
  }
}

norvale::u8string DestinationFolder::recoveryFolderPath(const QString& folder, const QString& mediaName) {
  const QByteArray name = tr("Recovered Files from %1").arg(mediaName).toUtf8();
  const std::string valid = sanitize_file_name(name.constData(), 255);
  const QByteArray base = QDir::toNativeSeparators(folder).toUtf8();
  return NV::path::joinComponents({norvale::u8string(base.constData()), norvale::u8string(valid)},
                                  NV::path::kNative);
}

bool SystemIntegrityProtection::blocksMedia(QWidget*, MediaTreeNode*) { return false; }

bool SystemIntegrityProtection::blocksMedia(QWidget*, MediaTreeNode*, bool*) { return false; }
