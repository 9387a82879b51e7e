#pragma once
// The pages of the guided road before the results: start-up (the drive check), welcome (the
// tasks), media (the source), scan (the kind of scan) and progress (a running command), with
// the picture buttons of the welcome page, the tiles of the scan page and the help window for
// a drive that is not listed.
#include <QMetaObject>
#include <QPushButton>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/guided/base_page.h"

class DeselectableTreeView;
class MediaTreeModel;
class MediaTreeNode;
class ProgressManager;
class QHBoxLayout;
class QLabel;
class QProgressBar;

// A help window for a person who does not find the drive in the list; made once and shown
// again, centred over the main window (or the primary screen without one).
class NoDriveWidget : public QWidget {
  Q_OBJECT
public:
  explicit NoDriveWidget(QWidget* parent = nullptr);
  static QString linkText();

protected:
  void showEvent(QShowEvent* event) override;
};

class StartupPage : public BasePage {
  Q_OBJECT
public:
  StartupPage(AssistedController* controller, QWidget* parent);
  void pageWillAppear() override;
  void pageWillDisappear() override;
  QLabel* label() const { return label_; }
  QProgressBar* progressBar() const { return progressBar_; }

public slots:
  void progressUpdate(const TL::ProgressInfo& info);

private:
  QLabel* label_;
  QProgressBar* progressBar_;
  ProgressManager* poller_;
};

// A flat button that paints its picture at the left and its title with a smaller
// description beside it; disabled, the picture is whitened.
class WelcomeButton : public QPushButton {
  Q_OBJECT
public:
  explicit WelcomeButton(QWidget* parent = nullptr);
  void setPictures(const QPixmap& on, const QPixmap& off);
  void setDescription(const QString& description);
  const QString& description() const { return description_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QPixmap on_;
  QPixmap off_;
  QPixmap disabled_;
  QString description_;
};

class WelcomePage : public BasePage {
  Q_OBJECT
public:
  enum Action { kScan = 0, kBrowse = 1, kEmberline = 2, kClone = 3 };
  WelcomePage(AssistedController* controller, QWidget* parent);
  void pageWillAppear() override;
  void updateBrowseButton();
  WelcomeButton* button(Action action) const;

signals:
  void performAction(int action);

public slots:
  void engineScansDidChange();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  WelcomeButton* scanButton_;
  WelcomeButton* browseButton_;
  WelcomeButton* cloneButton_;
  WelcomeButton* emberlineButton_;
};

// The media page: the drives with their partitions and, at the top level, every file and
// disk image by its file's name with its path, the name it keeps on every page. Disk images
// are added right here ("Add Disk Image...").
class MediaPage : public BasePage {
  Q_OBJECT
public:
  MediaPage(AssistedController* controller, QWidget* parent);
  void pageWillAppear() override;
  void pageWillDisappear() override;
  bool canGoNext() override;
  // The node of the single selected row, or null.
  MediaTreeNode* selectedNode() const;
  // Rebuilds the tree; the medium chosen before stays chosen while it is listed again
  // (MediaTreeModel::findChoice), and Next follows whether one is chosen.
  void reloadMedia();
  // The page's own status line, which a source chosen and listed brings back.
  static QString statusText();
  // Asks for disk images (and other files) to scan and adds them; the first one is chosen
  // once the list shows it.
  void addDiskImage();
  // The text of the button that adds an image ("Add Disk Image...").
  static QString addImageText();
  DeselectableTreeView* treeView() const { return view_; }
  MediaTreeModel* model() const { return model_; }
  QPushButton* noDriveButton() const { return noDrive_; }
  QPushButton* addImageButton() const { return addImage_; }

private:
  // Next on while a source is chosen; the page's own status back once one is.
  void followChoice_();

  DeselectableTreeView* view_;
  MediaTreeModel* model_;
  QPushButton* noDrive_;
  QPushButton* addImage_;
  QString pendingImage_;  // added, to be chosen when the list shows it
  std::vector<QMetaObject::Connection> connections_;
};

// The row of scan tiles: Quick Scan (1), Deep Scan (3) and, when the setting shows it,
// Deleted Files Scan (2); the ids are the engine's scan types.
class ScanSelector : public QWidget {
  Q_OBJECT
public:
  explicit ScanSelector(QWidget* parent = nullptr);
  void setAppController(AppController* app) { app_ = app; }
  void populate();
  int selectedId() const { return selected_; }
  void setSelectedId(int id) { selected_ = id; }
  // The ids of the tiles, left to right, and where each was last drawn.
  std::vector<int> tileIds() const;
  QRect tileRect(int id) const;
  QSize minimumSizeHint() const override;

signals:
  void selectionChanged();
  void doubleClicked();

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  struct Tile {
    QString label;
    QPixmap picture;
    QSize labelSize;
    QRect rect;
    int id = 0;
  };
  int idAt(const QPoint& point) const;
  void layoutTiles();

  int selected_ = 0;
  QFont font_;
  AppController* app_ = nullptr;
  std::vector<Tile> tiles_;
};

class ScanPage : public BasePage {
  Q_OBJECT
public:
  ScanPage(AssistedController* controller, QWidget* parent);
  void pageWillAppear() override;
  void pageWillDisappear() override;
  // 0 none, 1 quick, 2 deleted files, 3 deep.
  int selectedScanType() const;
  ScanSelector* selector() const { return selector_; }
  QLabel* descriptionLabel() const { return desc_; }

public slots:
  void scanSelectionChanged();
  void scanSelectionDoubleClicked();

private:
  ScanSelector* selector_;
  QLabel* desc_;
};

class ProgressPage : public BasePage {
  Q_OBJECT
public:
  ProgressPage(AssistedController* controller, QWidget* parent);
  ~ProgressPage() override;
  void pageWillAppear() override;
  void pageWillDisappear() override;
  virtual void cancel();
  // The command ended (its message is about to be shown over the page): the status line
  // says how (text), the bars stop polling, the summary bar shows how much of the command was
  // done (done, 0 to 1; both bars full when it did all it was asked; kAsPolled leaves them
  // where the last poll put them, a bar of unknown fraction standing empty), and Cancel gives
  // way to a "Done" that is off (the window leaves the page by itself once the message is
  // closed). A non-empty line replaces the last polled one over the summary bar: what the
  // command did in the end, which the last poll may not have seen.
  static constexpr double kAsPolled = -1;
  void showEnded(const QString& text, double done, const QString& line = QString());
  void setMode(int mode) { mode_ = mode; }
  int mode() const { return mode_; }
  void setListener(BasePage* listener) { listener_ = listener; }
  void setAutoStart(bool autoStart) { autoStart_ = autoStart; }
  void toggleDetail();
  QLabel* summaryLabel() const { return summaryLabel_; }
  QProgressBar* summaryProgressBar() const { return summaryBar_; }
  QLabel* detailLabel() const { return detailLabel_; }
  QProgressBar* detailProgressBar() const { return detailBar_; }
  ProgressManager& manager() { return *manager_; }

  // Whether the person ended the running scan early (the engine took the request).
  bool endedEarly() const { return endEarlyAsked_; }

public slots:
  void endEarly();

private:
  // End Early follows what the engine allows at each poll, as the advanced window's
  // progress dialog does: a scan takes it only in its matching phase.
  void followEndEarly_();

  std::unique_ptr<ProgressManager> manager_;
  QHBoxLayout* summaryLayout_;
  QLabel* summaryLabel_;
  QProgressBar* summaryBar_;
  QLabel* detailLabel_;
  QProgressBar* detailBar_;
  int mode_ = 0;
  bool autoStart_ = true;
  bool endEarlyAsked_ = false;  // taken by the engine: the button stays off
  BasePage* listener_ = nullptr;
};
