#pragma once
// The common base of the two main windows (advanced and guided). It holds the controller and
// the engine they talk to, the completion notifier, the name the window's geometry is saved
// under, the type of the scan most recently started, the rule that the window stays open
// while an operation runs, the completion messages of scans, recoveries and clones, a small
// message box and the factory of the large tool buttons of both windows' button rows.
//
// The windows report their selections to the shared code as small records of engine values,
// so the controller and this base need none of the tree models.
//
// Threads: a window lives on the GUI thread and is called there only. The engine's
// notifications reach it there, queued by QEngineCallbacks in the order the engine's thread
// sent them; it calls the engine's quick operations directly and starts the long ones as
// commands, never waiting for one to end (a command's end comes as a notification). The
// static texts read no window state.
#include <QMainWindow>
#include <QStringList>
#include <memory>

#include "backend/engine/engine.h"
#include "qt/shell/engine_bridge.h"

class AppController;
class CompletionNotifier;
class MediaList;
class QToolButton;

// The medium the window designates to work on; disk is null when there is none.
struct SelectedMedium {
  std::shared_ptr<TL::Disk> disk;
  QString displayName;
};

// The found file or folder selected in the window; node is null when there is none.
struct SelectedFoundNode {
  std::shared_ptr<TL::Node> node;
  // The names from the top of the scan's tree down to the node's own.
  QStringList path;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  // windowName: "expert" or "assisted", the prefix of the geometry's settings key.
  MainWindow(AppController* controller, std::shared_ptr<TL::Engine> engine, QString windowName);
  ~MainWindow() override;

  virtual SelectedMedium selectedMedium() = 0;
  virtual SelectedFoundNode selectedFoundNode() = 0;
  // Called once by the controller right after show().
  virtual void start() = 0;

  // The application name as title and the saved geometry, when there is one.
  void restoreWindowState();
  // Records the type of the scan about to start (0 none, 1 quick, 2 deleted files, 3 deep).
  virtual bool scanWillStart(int type, const std::shared_ptr<TL::Disk>& medium);
  void setScanType(int type, const std::shared_ptr<TL::Disk>& medium);
  // 1, 2 and 3 stay, anything else (a saved clone's 4 included) is 0.
  static int toScanType(int type);
  int scanType() const { return scanType_; }

  // A window-modal box of text, a blank line and detail (when not empty); a non-empty
  // `more` is the box's detailed text, opened with its "Show Details..." button.
  void showMessage(const QString& text, const QString& detail, const QString& more = QString());
  void showScanCompletion(int status, const ScanLosses& losses = ScanLosses());
  // The end of a scan, told alike by the notifier (desktop notification, e-mail) and by the
  // message box the status and the losses have (none for a whole success or a cancel).
  void finishScan(int status, const QString& mediaName, const ScanLosses& losses = ScanLosses(),
                  bool endedEarly = false);
  // detail (may be empty) follows the error text: what the front end knows of the failure.
  // The notifier is told the same headline and text as the box.
  void showRecoverCompletion(int status, const RecoverInfo& info, const QString& detail = QString());
  // unwrittenBytes: what the destination did not take; unreadableBytes: what could not be
  // read from the source (filled in the copy); both counted in the message.
  // A cancelled clone the window noted (noteCloneDestination) says how much it wrote and that
  // its destination holds a partial copy, and offers to remove a partial image file.
  void showCloneCompletion(int status, qint64 unwrittenBytes = 0, qint64 unreadableBytes = 0);
  // What the clone being started writes, for the message at its end: the new image file
  // (empty for a drive) and the destination as the window names it.
  void noteCloneDestination(const QString& imagePath, const QString& destinationName);
  // The message of a cancelled clone: done of length bytes written, into the image file at
  // imagePath or, without one, onto the drive destinationName; the copy is partial.
  static QString cloneCanceledText(qint64 done, qint64 length, const QString& imagePath,
                                   const QString& destinationName);
  // What the person wants of a scan's files that needs its medium.
  enum class FileAction { kRecover, kPreview };
  // Why the scan's files cannot be read for that now: its medium is not connected, or is not
  // the one scanned (the scan's media state). Empty when they can (also for a null scan).
  static QString scanFilesUnavailableText(const TL::Scan* scan, FileAction action);
  // As above, and also while the file of the scan's listed medium is gone (noticed by the
  // media list before the engine lists the media again): it is not connected either.
  static QString scanFilesUnavailableText(const TL::Scan* scan, FileAction action, const MediaList* media);
  // True when the scan's files can be read now: its medium is the one scanned and there.
  static bool scanFilesReadable(const TL::Scan* scan, const MediaList* media);
  // A large button: the icon ":<id>32x32.png", the text under it.
  static QToolButton* createToolButton(const QString& iconId, const QString& text);

  // The text and detail of a clone's end: a clone that read every byte and wrote it says it
  // completed; one that could not read some bytes says it is incomplete; any other status
  // says it failed. The detail counts the bytes the destination did not take and those the
  // source did not give (empty when there were none).
  static std::pair<QString, QString> cloneCompletionText(int status, qint64 unwrittenBytes,
                                                         qint64 unreadableBytes = 0, const QString& reason = QString());
  // How a clone ended, in a few words for the page under its message: "Clone Complete" only
  // for a whole copy (status 0, every byte read and written), "Clone Incomplete" for one that
  // ran to its end without, "Clone Canceled" and "Clone Failed".
  static QString cloneEndedText(int status, qint64 unwrittenBytes, qint64 unreadableBytes);
  // The headline and detail of a finished scan of the given type; both empty: no message.
  // reason, in these three, is the system's reason the engine gave for a general error
  // (ErrorString::message).
  // quickListsDeleted: the scanned medium holds a volume whose Quick Scan lists deleted files
  // (NTFS, exFAT, APFS); a Deleted Files Scan that found nothing then suggests it too.
  static std::pair<QString, QString> scanCompletionText(int status, int scanType, const QString& reason = QString(),
                                                        bool quickListsDeleted = false);
  // How a scan of the given type ended, in a few words for the page under its message
  // ("Quick Scan Failed", as the notification calls it a failure); empty for the ends that
  // have no message (success, cancel).
  // A scan that completed but could not read some of its source ended "Quick Scan
  // Incomplete" (lossTotal: how many parts it could not read).
  static QString scanEndedText(int status, int scanType, int64_t lossTotal = 0);
  // How a scan ended, its losses included. headline and detail are scanCompletionText's,
  // except that a scan that completed but could not read part of its source says in its
  // headline how many parts it could not read, and a failed scan's detail counts them too;
  // list names them, one a line, for the box's Show Details (empty without losses); notice
  // is the detail the notifier gets, with the list instead of a pointer to Show Details.
  struct ScanEnding {
    QString headline, detail, list, notice;
  };
  // endedEarly: the person ended the scan early (End Early taken); a headline that would say
  // the scan completed says it was ended early.
  static ScanEnding scanEnding(int status, int scanType, const ScanLosses& losses, const QString& reason = QString(),
                               bool quickListsDeleted = false, bool endedEarly = false);
  // The losses' lines, one a line, and "... and N more" for those the engine only counted.
  static QString scanLossesText(const ScanLosses& losses);
  // The body of the recovery message and the error text given to the notifier. Items that
  // failed are counted in both, so a recovery with failures never reads as a whole success;
  // only the body points to the box's list of them.
  static std::pair<QString, QString> recoverCompletionText(int status, const RecoverInfo& info,
                                                           const QString& detail = QString(),
                                                           const QString& reason = QString());
  // True for the statuses that end a recovery that did all it was asked (0, and the short
  // reads and renames that the failed items already count).
  static bool recoverStatusCompletes(int status);
  // The headline of the recovery message, which the notifications take too: "Recovery
  // Complete" when the recovery did all it was asked; "Recovery Failed" when an error or
  // failed items left nothing recovered; "Recovery Incomplete" otherwise.
  static QString recoverCompletionHeadline(int status, const RecoverInfo& info);
  // The failed items that were written all the same: copies kept in part ("(incomplete)") and
  // files written whole without streams or attributes the destination could not keep.
  static uint64_t recoveredInPart(const RecoverInfo& info);
  // How much of a recovery was done, 0 to 1, as its progress bar shows it at the end: 1 for
  // one that did all it was asked; else the files written, whole or in part, of those asked
  // for (asked: the marked files, 0 when unknown), or of those it ended with when that is
  // more, never above kIncompleteBarAtMost.
  // A recovery that counted its bytes (info.asked) is measured in them instead, as its line
  // counts them: the bytes written of those of the marked files, never below
  // kWrittenBarAtLeast once anything was written (a few small files of a large marking are
  // not nothing).
  static constexpr double kIncompleteBarAtMost = 0.999;
  static constexpr double kWrittenBarAtLeast = 0.002;
  static double recoveredFraction(int status, const RecoverInfo& info, uint64_t asked);
  // The line over a finished recovery's bar: the bytes it wrote of those it set out to write,
  // partial copies' included, and how many of them the drive could not give (written as the
  // fill byte); empty when the recovery counted no bytes.
  static QString recoveredLine(const RecoverInfo& info);
  // The list of failed items, one a line, partial copies marked (with the bytes the drive
  // could not give, when they are known); empty when none failed.
  static QString failedItemsText(const RecoverInfo& info);

  AppController* controller() const { return controller_; }
  std::shared_ptr<TL::Engine> engine() const { return engine_; }
  // The engine's reason for the failure of the command that just ended (empty without one).
  QString failureReason() const;
  CompletionNotifier& notifications() { return *notifications_; }
  const QString& windowName() const { return windowName_; }

protected:
  // The name of the source the finished recovery read, as the window shows it.
  virtual QString recoverySourceName() { return selectedMedium().displayName; }

public slots:
  void quit();

protected:
  // Ignored while the engine is busy or the controller runs an operation; otherwise the
  // geometry is saved and the window closes.
  void closeEvent(QCloseEvent* event) override;

private:
  AppController* controller_;
  std::shared_ptr<TL::Engine> engine_;
  std::unique_ptr<CompletionNotifier> notifications_;
  int scanType_ = 0;
  bool quickListsDeleted_ = false;  // of the medium of the scan recorded last
  QString cloneImagePath_;          // of the clone noted last; empty for a drive
  QString cloneDestinationName_;
  QString windowName_;
};
