/*
 * Decides whether a folder may receive recovered files and asks the person until one qualifies or
 * they cancel. selectFolder opens the chooser where startFolder says, passes the answer to
 * validateFolder and tries again while a reason comes back; validateFolder turns
 * checkDestination's result into that sentence. An accepted folder goes into the settings, where
 * lastFolder finds it for the next start. The installed chooser is shared by the whole process,
 * not held per instance.
 */
#include "qt/dialogs/destination_folder.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "backend/media/volumes.h"
#include "backend/scan_store/recovered_naming.h"
#include "backend/sources/source_devices.h"
#include "backend/sources/storage_check.h"
#include "common/path.h"
#include "qt/models/display_text.h"
#include "qt/shell/child_programs.h"

namespace fs = std::filesystem;

namespace {

const QString kDestinationKey = QStringLiteral("RecoverDestination");

// The comparison is purely lexical, so folder must already be canonical. With a workspace of
// /tmp/ws, /tmp/ws/a gives "a" and /tmp/ws itself gives ".", both inside, while /tmp/ws2 gives
// "../ws2" and is outside. weakly_canonical also resolves a workspace that does not exist yet.
bool inside(const fs::path& folder, const std::string& workspace) {
  if (workspace.empty()) return false;
  std::error_code error;
  const fs::path base = fs::weakly_canonical(fs::path(workspace), error);
  if (error || base.empty()) return false;
  const fs::path relative = folder.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

// Sizes read as everywhere else in the window.
QString byteText(uint64_t bytes) { return sizeText(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX))); }

// Hands out a reference so that setChooser can assign through it. While the function is empty,
// selectFolder uses the file dialog.
DestinationFolder::Chooser& chooser() {
  static DestinationFolder::Chooser installed;
  return installed;
}

}  // namespace

// The first check that fails decides the answer, so a read-only folder on the source is reported
// as OnSource. freeBytes is written only once the earlier checks have passed; callers set it
// beforehand.
DestinationProblem checkDestination(const std::string& folder, const SourceReads& source,
                                    const std::string& workspace, uint64_t* freeBytes) {
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(folder), error);
  // canonical sets error for a path that does not exist; a path to an ordinary file gets past that
  // and is caught by is_directory, also as Missing.
  if (folder.empty() || error || !fs::is_directory(resolved, error)) return DestinationProblem::Missing;
  if (folder_on_source_reads(resolved.string(), source)) return DestinationProblem::OnSource;
  if (inside(resolved, workspace)) return DestinationProblem::InsideWorkspace;
  // The volume as the other checks of a folder judge it: the mount table's, or the folder's own
  // file system where the table lists none.
  const NV::Volume volume = NV::storageVolumeForPath(resolved.string());
  if (volume.path().empty()) return DestinationProblem::Missing;
  // A folder on a writable volume may still refuse writing (its permissions).
  if (volume.isReadOnly() || ::access(resolved.c_str(), W_OK | X_OK) != 0) return DestinationProblem::ReadOnly;
  const uint64_t available = volume.freeSpace();
  // Stored before the comparison because the message for Full quotes the measured amount. Exactly
  // 1048576 free bytes still pass, 1048575 do not.
  if (freeBytes) *freeBytes = available;
  if (available < kDestinationMinFree) return DestinationProblem::Full;
  return DestinationProblem::None;
}

DestinationFolder::DestinationFolder(std::shared_ptr<TL::Engine> engine) : engine_(std::move(engine)) {}

// The parameter hides the function of the same name, hence the leading "::".
void DestinationFolder::setChooser(Chooser chooser) { ::chooser() = std::move(chooser); }

QString DestinationFolder::lastFolder() { return QSettings().value(kDestinationKey, QString()).toString(); }

// Success is a null string, which selectFolder tests with isNull, so each refusal has to return
// text. Without an engine the workspace stays empty and inside() answers false.
QString DestinationFolder::validateFolder(const QString& folder, const TL::Disk* disk) {
  const std::string workspace = engine_ ? engine_->CopyWorkspace().bytes() : std::string();
  uint64_t freeBytes = 0;
  switch (checkDestination(folder.toStdString(), source_reads_of(disk), workspace, &freeBytes)) {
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
  // Each enumerator returns above; this only gives the function a value on the remaining path.
  return QString();
}

QString DestinationFolder::writeProblem(const QString& folder) {
  std::string reason;
  if (folder.isEmpty() || check_recovery_destination(folder.toUtf8().constData(), &reason)) return QString();
  return tr("The destination folder \"%1\" cannot be used: %2")
      .arg(QDir::toNativeSeparators(folder), QString::fromStdString(reason));
}

QString DestinationFolder::startFolder() {
  // The desktop folder is named whether or not it exists (root has none); a chooser opened on
  // a missing folder shows somewhere else than it says.
  const QString candidates[] = {lastFolder(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                                QDir::homePath()};
  // On a first run lastFolder is empty and is skipped, and a remembered folder that has since been
  // removed fails isDir, so both cases move on to the desktop.
  for (const QString& folder : candidates)
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  return QDir::rootPath();
}

QString DestinationFolder::selectFolder(std::shared_ptr<TL::Disk> disk) {
  QString start = startFolder();
  const QString caption = tr("Select a destination folder for recovered files.");
  for (;;) {
    const QString answer = chooser() ? chooser()(caption, start)
                                     : QFileDialog::getExistingDirectory(nullptr, caption, start,
                                                                         QFileDialog::ShowDirsOnly);
    // Cancelling leaves the remembered folder as it was.
    if (answer.isEmpty()) return QString();
    // After a refusal the chooser opens again at the folder just refused, not back at the first
    // start folder.
    start = answer;
    const QString folder = QDir::toNativeSeparators(answer);
    const QString reason = validateFolder(folder, disk.get());
    if (reason.isNull()) {
      // Saved only after validation, so a refused folder never becomes the next start folder.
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
  // The limit covers the whole name, translated prefix included, and is applied to UTF-8 bytes.
  // Only this last component is sanitised; the chosen folder is joined as it is.
  const std::string valid = sanitize_file_name(name.constData(), 255);
  const QByteArray base = QDir::toNativeSeparators(folder).toUtf8();
  return NV::path::joinComponents({norvale::u8string(base.constData()), norvale::u8string(valid)},
                                  NV::path::kNative);
}

bool SystemIntegrityProtection::blocksMedia(QWidget*, MediaTreeNode*) { return false; }

// The bool is left unwritten, so a caller that reads it must set it first.
bool SystemIntegrityProtection::blocksMedia(QWidget*, MediaTreeNode*, bool*) { return false; }
