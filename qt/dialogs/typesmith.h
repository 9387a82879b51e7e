#pragma once
// The custom file-module window: the list of definition sources (the built-in set and every
// definition file of the user's "filemodules" folder) to enable, disable and delete; on the
// "Typesmith" tab a learning session that derives a file type from sample files; on the
// "Manual" tab a definition typed by hand and checked as it is typed.
//
// Learning reads every sample, so it runs on a thread of its own while a progress bar follows
// the engine's progress; the controls that start another learning call stay disabled until it
// is done, since a session takes one call at a time. A session is ended whenever the dialog
// starts a new one: on close, after a save and when the last sample is removed.
//
// The window stays open while the engine runs a command, whose scan uses the file modules
// that learning and definitions use too. A learning call then waits, said in the message
// line, and runs once the engine is idle; saving, adding a definition and switching or
// deleting sources are refused with a box that says why.
#include <QByteArray>
#include <QDialog>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/engine/engine.h"

class FMSyntax;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QThread;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

class Typesmith : public QDialog {
  Q_OBJECT
public:
  Typesmith(QWidget* parent, std::shared_ptr<TL::Engine> engine);
  ~Typesmith() override;

  // Adds the files as "Choose Files…" does with the paths the person picked.
  void addSamples(const QStringList& paths);
  // A learning call runs, or waits for the engine to be idle.
  bool isLearning() const { return worker_ != nullptr || bool(learningCall_); }
  int32_t session() const { return session_; }

signals:
  // A learning call has finished and its result is shown.
  void learningFinished();

public slots:
  void on_chooseFilesButton_clicked();
  void on_filesTreeWidget_itemSelectionChanged();
  void on_removeButton_clicked();
  void on_saveButton_clicked();
  void on_sourcesTreeWidget_itemClicked(QTreeWidgetItem* item, int column);
  void on_sourcesTreeWidget_itemSelectionChanged();
  void on_removeSourceButton_clicked();
  void on_matchingComboBox_activated(int index);
  void on_manualStartPatternLineEdit_textChanged(const QString& text);
  void on_manualMaxFileSizeLineEdit_textChanged(const QString& text);
  void on_manualNameTemplateLineEdit_textChanged(const QString& text);
  void on_manualTitleLineEdit_textChanged(const QString& text);
  void on_syntaxButton_clicked();
  void on_manualAddButton_clicked();

protected:
  void closeEvent(QCloseEvent* event) override;
  // The sources may have changed while the window was hidden (the preferences' reset, another
  // window's definitions): they are read again whenever it is shown.
  void showEvent(QShowEvent* event) override;

private:
  struct Sample {
    QString path;
    int32_t id = 0;
    uint32_t moduleFlags = 0;
    uint64_t size = 0;
    QString moduleName;
    bool reported = false;
  };
  // What the dialog reads of a learning result's header.
  struct Result {
    QString startPattern, endPattern, message;
    int64_t largest = 0;
    int32_t endUse = -1;
    int32_t acceptable = 0;
    int32_t mode = 1;
    bool offered[3] = {false, false, false};
  };

  void build();
  void startNewSession();
  void submitSamples();
  // Runs a learning call on its own thread once the engine is idle; its result is applied
  // when it is done.
  void runLearning(std::function<NV::Buffer()> call, bool newSessionIfEmpty);
  // Starts the held learning call when the engine is idle, else says that it waits.
  void startLearningWhenIdle();
  void learningDone();
  // Applies the result (none when it is empty) and gives the controls back.
  void finishLearning(const NV::Buffer& buffer);
  // True, after saying why, when the engine runs a command: the change is not made.
  bool refusedWhileBusy();
  void showBusy();
  void setLearningControlsEnabled(bool enabled);
  void applyLearningResult(const NV::Buffer& buffer);
  void rebuildSampleList();
  void updatePatternControls();
  int saveLearnedModule();
  void showSaveError(int status, const QString& name);
  void validateManualFields();
  void reloadSources();
  // Waits for a running learning call and applies its result.
  void stopLearning();

  std::shared_ptr<TL::Engine> engine_;
  int32_t session_ = -1;
  Result result_;
  std::vector<Sample> samples_;
  std::vector<TL::FmSourceEntry> sources_;
  std::vector<int> modes_;
  FMSyntax* syntaxHelp_ = nullptr;

  QThread* worker_ = nullptr;
  NV::Buffer workerResult_;
  // The learning call under way, held until it has given a result.
  std::function<NV::Buffer()> learningCall_;
  // Refusals met while the engine was idle (a command had begun and ended meanwhile).
  int idleRefusals_ = 0;
  bool newSessionIfEmpty_ = false;
  QTimer* progressTimer_ = nullptr;

  QTreeWidget* sourcesTree_ = nullptr;
  QPushButton* removeSourceButton_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTreeWidget* filesTree_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QLineEdit* fileName_ = nullptr;
  QLineEdit* extension_ = nullptr;
  QLineEdit* folderName_ = nullptr;
  QLineEdit* maxFileSize_ = nullptr;
  QGroupBox* patternGroup_ = nullptr;
  QComboBox* matching_ = nullptr;
  QCheckBox* useEndPattern_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* chooseFiles_ = nullptr;
  QPushButton* removeButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QLineEdit* manualStart_ = nullptr;
  QLineEdit* manualMaxSize_ = nullptr;
  QLineEdit* manualNameTemplate_ = nullptr;
  QLineEdit* manualTitle_ = nullptr;
  QPushButton* syntaxButton_ = nullptr;
  QPushButton* manualAddButton_ = nullptr;
  QLabel* manualMessage_ = nullptr;
};
