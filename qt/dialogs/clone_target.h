#pragma once
// Where a selected medium is cloned to: a drive from a tree of the media that the engine
// qualified as destinations for this source (blocked ones are disabled, warnings shown as
// tooltips), or a new disk-image file, with the clone strategy. A drive smaller than the
// source is offered with a question before a partial clone; a file that exists already is
// replaced only after a question naming it. The dialog only gathers the
// choice; the window starts the engine's clone command with it.
#include <QDialog>
#include <QItemSelection>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "backend/engine/engine.h"

class AppController;
class CloneMediaTreeModel;
class DeselectableTreeView;
class MediaTreeNode;
class QAbstractItemView;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QPushButton;

class CloneTarget : public QDialog {
  Q_OBJECT
public:
  CloneTarget(AppController* controller, QWidget* parent);

  // Prepares one run: rebuilds the tree and asks the engine which media may take this source.
  // Each run starts with no destination: neither the drive nor the file of the run before.
  void setSource(const std::shared_ptr<TL::Disk>& source);
  // The single selected drive row, or null.
  MediaTreeNode* targetNode() const;
  // The chosen image file; null when a drive is the target.
  QString imageFilePath() const { return imagePath_; }
  // 0 straight, 1 reverse, 2 bisect, 3 segment.
  int strategy() const;

  // Asks for a new image file (proposed on the desktop, named after the source) and checks
  // the volume that will hold it; sourceSize -1 when unknown. With a view whose model is a
  // CloneMediaTreeModel, the path goes into its new-image-file row, and a cancel clears the
  // view's selection. Null when cancelled.
  static QString chooseImageFile(QWidget* parent, const QString& sourceName, int64_t sourceSize,
                                 QAbstractItemView* view = nullptr);
  // Asks, before anything on the drive is unmounted or written, whether the clone may
  // overwrite the destination drive, naming it and the volumes mounted from it (they are
  // unmounted first); No is the default. True on Yes.
  static bool confirmOverwrite(QWidget* parent, const MediaTreeNode* destination);
  // Asks, before a clone goes into an image file that exists already (a link included),
  // whether it may be replaced, naming it; No is the default. True on Yes, and when nothing
  // is there.
  static bool confirmReplaceFile(QWidget* parent, const QString& path);
  // The questions to ask before a new image file goes into the folder, in turn: an invalid
  // volume, or a read-only one and then one with less free space than sourceSize (-1: unknown).
  static QStringList volumeQuestions(const QString& folder, int64_t sourceSize);
  // How chooseImageFile asks for the file (parent, caption, proposed file, filter); the
  // system's save-file dialog unless replaced (tests).
  using FileDialog = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
  static void setFileDialog(FileDialog dialog);

  DeselectableTreeView* mediaTreeView() const { return view_; }
  CloneMediaTreeModel* model() const { return model_; }
  QPushButton* startButton() const { return startButton_; }
  QPushButton* chooseButton() const { return chooseButton_; }
  QLabel* diskImagePathLabel() const { return pathLabel_; }
  // Names the source being cloned (a file with its path).
  QLabel* sourceLabel() const { return sourceLabel_; }
  QComboBox* strategyBox() const { return strategyBox_; }

public slots:
  void on_buttonBox_rejected();
  void on_buttonBox_accepted();
  void mediaTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void on_choosePushButton_clicked();

private:
  void updateStartButton_();

  AppController* controller_;
  DeselectableTreeView* view_;
  CloneMediaTreeModel* model_;
  QLabel* sourceLabel_;
  QLabel* pathLabel_;
  QPushButton* chooseButton_;
  QComboBox* strategyBox_;
  QDialogButtonBox* buttonBox_;
  QPushButton* startButton_;
  std::shared_ptr<TL::Disk> source_;
  QString sourceName_;
  int64_t sourceSize_ = -1;
  QString imagePath_;
  QString noneText_;
};
