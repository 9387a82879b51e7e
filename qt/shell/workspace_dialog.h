#pragma once
// The dialog that moves the temporary storage location (the workspace) to another volume.
// It lists every mounted volume, asks the engine for each whether it can hold the workspace
// for the scan about to start, shows the engine's answer under the volume's name and greys
// out the volumes that cannot; "Choose" asks the engine to move the workspace. The current
// volume is listed first, then usable ones, then the rest, each group by name ignoring case.
#include <QAbstractTableModel>
#include <QDialog>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "backend/media/volumes.h"

class AppController;
class QItemSelection;
class QPushButton;
class QTreeView;

struct WorkspaceNode {
  NV::Volume volume;
  QString message;  // the engine's text, "Warning: " + text for a usable volume
  bool current = false;
  QString name;
  bool usable = false;
};

class WorkspaceModel : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit WorkspaceModel(std::shared_ptr<TL::Engine> engine, QObject* parent = nullptr);

  void setScanInfo(int scanType, std::shared_ptr<TL::Disk> disk);
  // Lists the volumes afresh (a model reset).
  void reload();
  const WorkspaceNode* node(const QModelIndex& index) const;
  const std::vector<WorkspaceNode>& nodes() const { return nodes_; }

  // Where the volumes come from (NV::listVolumes by default); tests list their own.
  static void setVolumeLister(std::function<std::vector<NV::Volume>()> lister);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
  std::shared_ptr<TL::Engine> engine_;
  int scanType_ = 0;
  std::shared_ptr<TL::Disk> disk_;
  std::vector<WorkspaceNode> nodes_;
};

// Paints the first column: the volume's icon, its name (with "(current)") and the engine's
// message in a smaller font below; an unusable volume in grey.
class WorkspaceItemDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class Workspace : public QDialog {
  Q_OBJECT
public:
  Workspace(QWidget* parent, AppController* controller, std::shared_ptr<TL::Engine> engine);

  // Stores the pending scan (type 0 and no disk from the menu) and lists the volumes.
  void setScanInfo(int scanType, std::shared_ptr<TL::Disk> disk);
  WorkspaceModel* model() const { return model_; }
  QTreeView* view() const { return view_; }
  QPushButton* chooseButton() const { return chooseButton_; }

public slots:
  // Moves the workspace to the one selected volume; a refusal is shown and the dialog stays.
  void accept() override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void doubleClicked();
  void on_refreshButton_clicked();
  void mediaListReloaded();

private:
  std::shared_ptr<TL::Engine> engine_;
  WorkspaceModel* model_;
  QTreeView* view_;
  QPushButton* chooseButton_;
};
