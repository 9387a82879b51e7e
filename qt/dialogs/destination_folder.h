#pragma once
// The folder that receives recovered files. DestinationFolder asks the person for it, refuses
// a folder that would put the recovered files at risk or the source in danger, remembers the
// last accepted folder ("RecoverDestination") and names the folder a recovery creates inside
// it. Callers make a temporary instance for each use.
//
// A destination is refused when it
//   - does not exist (or is not a folder);
//   - lies on the source being recovered (folder_on_source_reads: the source's device, its
//     disk's partitions and the devices stacked on them, a file system built on an image the
//     source reads, through loop devices, overlay and FUSE mounts), so that writing recovered
//     files can never overwrite what is still to be read;
//   - lies inside the temporary storage location, which the engine empties and rewrites;
//   - is on a read-only file system or refuses writing, or has less than kDestinationMinFree
//     bytes free.
// Symbolic links in the folder are resolved before any of these checks.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/engine/engine.h"
#include "backend/sources/source_devices.h"

class MediaTreeNode;
class QWidget;

// Below this many free bytes a destination counts as full.
constexpr uint64_t kDestinationMinFree = 1048576;

enum class DestinationProblem {
  None,
  Missing,
  OnSource,
  InsideWorkspace,
  ReadOnly,
  Full,
};

// The check behind DestinationFolder::validateFolder; source as source_reads_of gives it.
// workspace may be empty (no check); freeBytes (may be null) receives the free space when it
// was measured.
DestinationProblem checkDestination(const std::string& folder, const SourceReads& source,
                                    const std::string& workspace, uint64_t* freeBytes = nullptr);

class DestinationFolder : public QObject {
  Q_OBJECT
public:
  // The engine gives the temporary storage location; without one that check is skipped.
  explicit DestinationFolder(std::shared_ptr<TL::Engine> engine = nullptr);

  // Asks for a folder until one passes validateFolder for the disk or the person cancels
  // (a null string). An accepted folder is remembered.
  QString selectFolder(std::shared_ptr<TL::Disk> disk);
  // A null string when the folder may receive files recovered from the disk (null: no
  // source), else the reason.
  QString validateFolder(const QString& folder, const TL::Disk* disk);
  // "<folder>/Recovered Files from <media name>", the name made valid and at most 255 bytes.
  static norvale::u8string recoveryFolderPath(const QString& folder, const QString& mediaName);
  // "RecoverDestination", empty when never set.
  static QString lastFolder();
  // Why recovered files cannot be written into folder (the chosen one), for the message after
  // a recovery refused there: the folder named, with the reason; empty when nothing stands in
  // the way.
  static QString writeProblem(const QString& folder);
  // Where the chooser opens: the first existing folder of the last one used, the user's
  // desktop folder and the home folder; the root folder when none of them exists.
  static QString startFolder();

  // How selectFolder asks for a folder (caption, start folder) -> the folder or empty; the
  // file dialog by default. Tests answer instead.
  using Chooser = std::function<QString(const QString& caption, const QString& start)>;
  static void setChooser(Chooser chooser);

private:
  std::shared_ptr<TL::Engine> engine_;
};

// Whether the platform forbids using a medium; on this platform it never does.
class SystemIntegrityProtection : public QObject {
  Q_OBJECT
public:
  static bool blocksMedia(QWidget* window, MediaTreeNode* medium);
  static bool blocksMedia(QWidget* window, MediaTreeNode* medium, bool* offerRecoveryDrive);
};
