#pragma once
// The options of one recovery of marked files: the destination folder (checked against the
// scanned medium by DestinationFolder), whether files go into an existing recovery folder,
// what happens to a file whose name is taken, and which system's file-name rules recovered
// names follow. The merge and existing-file choices are remembered ("RecoverMerge",
// "RecoverExisting"); the name rules are the engine's process-wide mode, set on OK.
#include <QDialog>
#include <memory>

#include "backend/engine/engine.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

class RecoverOptions : public QDialog {
  Q_OBJECT
public:
  RecoverOptions(QWidget* parent, std::shared_ptr<TL::Engine> engine, std::shared_ptr<TL::Disk> disk,
                 bool fromExpertWindow = true);

  QString destinationFolder() const { return destination_; }
  bool mergeIntoExisting() const;
  // 0 recover with a new name, 1 overwrite, 2 skip.
  int existingFileBehavior() const;
  // The engine's parameters of the recovery these options describe: the folder
  // "Recovered Files from <media name>" inside the chosen one, the merge flag and the
  // existing-file behaviour (0 for anything out of range).
  RecoverSettings recoverSettings(const QString& mediaName) const;

  QPushButton* okButton() const { return okButton_; }

public slots:
  void on_choosePushButton_clicked();
  void on_buttonBox_accepted();

private:
  void setDestination_(const QString& folder);

  std::shared_ptr<TL::Engine> engine_;
  std::shared_ptr<TL::Disk> disk_;
  QString destination_;
  QLabel* destinationLabel_;
  QCheckBox* mergeCheckBox_;
  QComboBox* existingFileComboBox_;
  QComboBox* normalizeFilenamesComboBox_;
  QPushButton* okButton_;
};
