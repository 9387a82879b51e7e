/*
 * Lets the user teach the engine new file types, either from sample files or from a definition
 * typed by hand, and manage the sources of such definitions. Samples belong to an engine session;
 * each change to them goes through runLearning, which waits for an idle engine, calls it on a
 * worker thread and returns through learningDone and finishLearning to applyLearningResult.
 * Widgets and members are handled on the GUI thread, except workerResult_, which the worker writes
 * and the GUI thread reads after the worker has ended. Changes to definitions are refused while
 * the engine is busy, and the source list is read again after them.
 */
#include "qt/dialogs/typesmith.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/byte_view.h"
#include "common/number_formatter.h"
#include "common/status.h"
#include "qt/dialogs/fm_syntax.h"
#include "qt/models/display_text.h"
#include "qt/models/icon_provider.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/progress_display.h"

namespace {

// The learning result as the engine lays it out.
constexpr uint32_t kResultHeader = 6200;
// Entries follow the header, one per sample: the id at 0, the module flags at 4, the file size at
// 8 and the module name from 16, at most 255 bytes.
constexpr uint32_t kSampleEntry = 272;
constexpr uint32_t kStartPatternAt = 4, kEndPatternAt = 2052, kPatternSize = 2048;
constexpr uint32_t kLargestAt = 4104, kEndUseAt = 5136, kAcceptableAt = 5164;
// The fields lie close together: the message ends at 5168 + 1024 = 6192, where the mode begins,
// and the three offered bytes at 6196 to 6198 end just inside the 6200-byte header.
constexpr uint32_t kMessageAt = 5168, kMessageSize = 1024, kModeAt = 6192, kOfferedAt = 6196;
// The user fields record of a save.
constexpr size_t kFieldsSize = 472;

// Numbers the samples of every session of the process; the first sample is 1.
int32_t sampleIdCounter = 0;

// strnlen stops at the field's end if the text has no terminator. The offset is not checked here,
// so the caller must have made sure that the whole field lies inside the view.
QString textAt(const ByteView& view, uint32_t offset, uint32_t size) {
  const auto* p = reinterpret_cast<const char*>(view.data() + offset);
  return QString::fromUtf8(p, int(strnlen(p, size)));
}

// The byte parser of the size fields: 0 when the text is empty or not a size.
int64_t parseSize(const QString& text) {
  uint64_t bytes = 0;
  if (!NV::NumberFormatter::parseBytes(text.trimmed().toStdString(), 2, &bytes)) return 0;
  return bytes > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bytes);
}

// Copies at most max bytes of the text's UTF-8 form into the record, cut, not trimmed.
void putText(std::vector<uint8_t>& record, size_t at, size_t max, const QString& text) {
  // No terminator is written. The callers pass a zero-filled record and a max one byte short of
  // the field, so the byte after the longest text stays zero.
  const QByteArray utf8 = text.toUtf8();
  std::memcpy(record.data() + at, utf8.constData(), std::min<size_t>(size_t(utf8.size()), max));
}

// Lowest byte first: 0x0102 written in 4 bytes becomes 02 01 00 00.
void putLE(std::vector<uint8_t>& record, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) record[at + size_t(i)] = uint8_t(value >> (8 * i));
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const QString& placeholder = {}) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setPlaceholderText(placeholder);
  return edit;
}

QPushButton* pushButton(QWidget* parent, const char* name, const QString& text, bool enabled = true) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter in a line edit could
  // then press one of them.
  button->setAutoDefault(false);
  button->setEnabled(enabled);
  return button;
}

void track(const char* name, const QJsonObject& properties) {
  // Does nothing when the application has no analytics client.
  if (AnalyticsClient* client = appAnalyticsClient()) client->sendEvent(QLatin1String(name), properties, true);
}

// The message line while a learning call waits for the engine to be idle.
QString waitingText() { return Typesmith::tr("The samples are read once the running operation has ended."); }

}  // namespace

Typesmith::Typesmith(QWidget* parent, std::shared_ptr<TL::Engine> engine) : QDialog(parent), engine_(std::move(engine)) {
  build();
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  // Runs after build() so that a saved geometry overrides the default size set there. With nothing
  // saved the byte array is empty and the default stays.
  restoreGeometry(QSettings().value(QStringLiteral("TypesmithWindowGeometry")).toByteArray());
  startNewSession();
  reloadSources();
}

Typesmith::~Typesmith() {
  // The worker must have ended before anything else goes, because it writes into this object and
  // its call uses the session that is ended next.
  stopLearning();
  if (session_ > 0) engine_->AGFMEnd(session_);
}

void Typesmith::build() {
  // Registers the resources explicitly, which is needed when they are linked in from a static
  // library. The icon below is loaded from a resource path.
  Q_INIT_RESOURCE(typesmith);
  setObjectName(QStringLiteral("Typesmith"));
  setWindowTitle(tr("Manage Custom File Modules"));
  resize(920, 569);
  auto* layout = new QHBoxLayout(this);

  auto* sourcesGroup = new QGroupBox(tr("File Modules"), this);
  sourcesGroup->setObjectName(QStringLiteral("groupBox"));
  auto* sourcesLayout = new QVBoxLayout(sourcesGroup);
  sourcesTree_ = new QTreeWidget(sourcesGroup);
  sourcesTree_->setObjectName(QStringLiteral("sourcesTreeWidget"));
  sourcesTree_->setHeaderLabels({tr("Name"), tr("Enabled")});
  // Several sources can be selected and removed at once; on_sourcesTreeWidget_itemSelectionChanged
  // decides whether the selection may be removed.
  sourcesTree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  sourcesTree_->setRootIsDecorated(false);
  sourcesTree_->setUniformRowHeights(true);
  sourcesTree_->setItemsExpandable(false);
  sourcesTree_->header()->setStretchLastSection(false);
  sourcesTree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  sourcesTree_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  sourcesTree_->header()->resizeSection(1, 60);
  removeSourceButton_ = pushButton(sourcesGroup, "removeSourceButton", tr("Remove"), false);
  sourcesLayout->addWidget(sourcesTree_);
  sourcesLayout->addWidget(removeSourceButton_, 0, Qt::AlignRight);
  layout->addWidget(sourcesGroup, 1);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("tabWidget"));
  layout->addWidget(tabs_, 2);

  // The learning tab.
  auto* learn = new QWidget(tabs_);
  learn->setObjectName(QStringLiteral("tab"));
  auto* learnLayout = new QVBoxLayout(learn);
  auto* intro = new QHBoxLayout;
  auto* icon = new QLabel(learn);
  icon->setObjectName(QStringLiteral("iconLabel"));
  icon->setFixedSize(32, 32);
  icon->setPixmap(QPixmap(QStringLiteral(":typesmith_32.png")).scaled(32, 32));
  auto* label = new QLabel(tr("Typesmith is a powerful feature which enables Tessaril to learn new file types. Simply "
                              "add sample files to the list below and Tessaril will learn these new file types."),
                           learn);
  label->setObjectName(QStringLiteral("label"));
  label->setWordWrap(true);
  intro->addWidget(icon, 0, Qt::AlignTop);
  intro->addWidget(label, 1);
  learnLayout->addLayout(intro);
  filesTree_ = new QTreeWidget(learn);
  filesTree_->setObjectName(QStringLiteral("filesTreeWidget"));
  filesTree_->setColumnCount(2);
  filesTree_->setHeaderLabels({tr("File"), tr("Recoverable by Existing Module")});
  filesTree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  filesTree_->setIconSize(QSize(16, 16));
  filesTree_->setRootIsDecorated(false);
  filesTree_->setUniformRowHeights(true);
  filesTree_->setItemsExpandable(false);
  filesTree_->header()->setStretchLastSection(false);
  filesTree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  filesTree_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  filesTree_->header()->resizeSection(1, 200);
  learnLayout->addWidget(filesTree_, 1);
  messageLabel_ = new QLabel(learn);
  messageLabel_->setObjectName(QStringLiteral("messageLabel"));
  messageLabel_->setWordWrap(true);
  learnLayout->addWidget(messageLabel_);
  patternGroup_ = new QGroupBox(tr("Pattern"), learn);
  patternGroup_->setObjectName(QStringLiteral("patternGroupBox"));
  auto* form = new QFormLayout(patternGroup_);
  fileName_ = lineEdit(patternGroup_, "fileNameLineEdit");
  extension_ = lineEdit(patternGroup_, "extensionLineEdit");
  folderName_ = lineEdit(patternGroup_, "folderNameLineEdit");
  maxFileSize_ = lineEdit(patternGroup_, "maxFileSizeLineEdit");
  matching_ = new QComboBox(patternGroup_);
  matching_->setObjectName(QStringLiteral("matchingComboBox"));
  useEndPattern_ = new QCheckBox(tr("Use End Pattern"), patternGroup_);
  useEndPattern_->setObjectName(QStringLiteral("useEndPatternCheckBox"));
  form->addRow(tr("Template File Name:"), fileName_);
  form->addRow(tr("Template Extension:"), extension_);
  form->addRow(tr("Folder Name:"), folderName_);
  form->addRow(tr("Max File Size:"), maxFileSize_);
  form->addRow(tr("Matching:"), matching_);
  form->addRow(QString(), useEndPattern_);
  learnLayout->addWidget(patternGroup_);
  progress_ = new QProgressBar(learn);
  progress_->setObjectName(QStringLiteral("learningProgressBar"));
  progress_->setTextVisible(false);
  progress_->hide();
  learnLayout->addWidget(progress_);
  auto* learnButtons = new QHBoxLayout;
  chooseFiles_ = pushButton(learn, "chooseFilesButton", tr("Choose Files…"));
  removeButton_ = pushButton(learn, "removeButton", tr("Remove"), false);
  saveButton_ = pushButton(learn, "saveButton", tr("Add"), false);
  learnButtons->addWidget(chooseFiles_);
  learnButtons->addWidget(removeButton_);
  learnButtons->addStretch();
  learnButtons->addWidget(saveButton_);
  learnLayout->addLayout(learnButtons);
  tabs_->addTab(learn, tr("Typesmith"));

  // The hand-written definition tab.
  auto* manual = new QWidget(tabs_);
  manual->setObjectName(QStringLiteral("tab_2"));
  auto* manualLayout = new QVBoxLayout(manual);
  auto* manualForm = new QFormLayout;
  manualStart_ = lineEdit(manual, "manualStartPatternLineEdit", QStringLiteral("DE AD BE EF"));
  manualMaxSize_ = lineEdit(manual, "manualMaxFileSizeLineEdit", QStringLiteral("200MB"));
  manualNameTemplate_ = lineEdit(manual, "manualNameTemplateLineEdit", QStringLiteral("MyFile.ext"));
  manualTitle_ = lineEdit(manual, "manualTitleLineEdit", QStringLiteral("My File"));
  manualForm->addRow(tr("Start Pattern:"), manualStart_);
  manualForm->addRow(tr("Max File Size:"), manualMaxSize_);
  manualForm->addRow(tr("Name Template"), manualNameTemplate_);
  manualForm->addRow(tr("Title"), manualTitle_);
  manualLayout->addLayout(manualForm);
  manualMessage_ = new QLabel(manual);
  manualMessage_->setObjectName(QStringLiteral("manualMessageLabel"));
  manualMessage_->setWordWrap(true);
  manualLayout->addWidget(manualMessage_);
  manualLayout->addStretch();
  auto* manualButtons = new QHBoxLayout;
  syntaxButton_ = pushButton(manual, "syntaxButton", tr("Pattern Syntax"));
  manualAddButton_ = pushButton(manual, "manualAddButton", tr("Add"), false);
  // The exception to pushButton's default: Enter in a field of this tab adds the definition, once
  // validation has enabled the button.
  manualAddButton_->setAutoDefault(true);
  manualButtons->addWidget(syntaxButton_);
  manualButtons->addStretch();
  manualButtons->addWidget(manualAddButton_);
  manualLayout->addLayout(manualButtons);
  tabs_->addTab(manual, tr("Manual"));
  tabs_->setCurrentIndex(0);

  progressTimer_ = new QTimer(this);
  // The timer runs from runLearning to finishLearning and has two jobs: without a worker it
  // retries the waiting call, with one it shows the engine's progress.
  progressTimer_->setInterval(100);
  connect(progressTimer_, &QTimer::timeout, this, [this] {
    if (!worker_) {
      startLearningWhenIdle();
      return;
    }
    setProgressBarFraction(progress_, engine_->GetProgress().summaryFraction);
  });

  // The slots have the names Qt's connectSlotsByName looks for, but they are connected by hand
  // here. Calling that function as well would make each matching slot run twice.
  connect(chooseFiles_, &QPushButton::clicked, this, &Typesmith::on_chooseFilesButton_clicked);
  connect(filesTree_, &QTreeWidget::itemSelectionChanged, this, &Typesmith::on_filesTreeWidget_itemSelectionChanged);
  connect(removeButton_, &QPushButton::clicked, this, &Typesmith::on_removeButton_clicked);
  connect(saveButton_, &QPushButton::clicked, this, &Typesmith::on_saveButton_clicked);
  // Reacts to clicks and not to item changes, so setting the check marks in reloadSources does not
  // come back as a request to the engine.
  connect(sourcesTree_, &QTreeWidget::itemClicked, this, &Typesmith::on_sourcesTreeWidget_itemClicked);
  connect(sourcesTree_, &QTreeWidget::itemSelectionChanged, this,
          &Typesmith::on_sourcesTreeWidget_itemSelectionChanged);
  connect(removeSourceButton_, &QPushButton::clicked, this, &Typesmith::on_removeSourceButton_clicked);
  // activated is sent only for a choice by the user. currentIndexChanged would also fire each time
  // updatePatternControls refills the box, and would call the engine from there.
  connect(matching_, QOverload<int>::of(&QComboBox::activated), this, &Typesmith::on_matchingComboBox_activated);
  connect(manualStart_, &QLineEdit::textChanged, this, &Typesmith::on_manualStartPatternLineEdit_textChanged);
  connect(manualMaxSize_, &QLineEdit::textChanged, this, &Typesmith::on_manualMaxFileSizeLineEdit_textChanged);
  connect(manualNameTemplate_, &QLineEdit::textChanged, this, &Typesmith::on_manualNameTemplateLineEdit_textChanged);
  connect(manualTitle_, &QLineEdit::textChanged, this, &Typesmith::on_manualTitleLineEdit_textChanged);
  connect(syntaxButton_, &QPushButton::clicked, this, &Typesmith::on_syntaxButton_clicked);
  connect(manualAddButton_, &QPushButton::clicked, this, &Typesmith::on_manualAddButton_clicked);
}

// ---- Sessions and samples ----

void Typesmith::startNewSession() {
  // An id above 0 stands for an open session. The old one is ended before its id is overwritten,
  // since nothing else remembers it.
  if (session_ > 0) engine_->AGFMEnd(session_);
  session_ = engine_->AGFMNew();
  samples_.clear();
  result_ = Result();
  filesTree_->clearSelection();
  rebuildSampleList();
  folderName_->clear();
  fileName_->clear();
  extension_->clear();
  maxFileSize_->clear();
  messageLabel_->clear();
  useEndPattern_->setChecked(false);
  // Comes last because it works out the controls' state from the result and the fields reset
  // above.
  updatePatternControls();
}

void Typesmith::on_chooseFilesButton_clicked() {
  const QStringList paths = QFileDialog::getOpenFileNames(this, QString(), QString(), QString());
  if (!paths.isEmpty()) addSamples(paths);
}

void Typesmith::addSamples(const QStringList& chosen) {
  // Samples are not changed while a learning call is under way, because its result is matched
  // against samples_ when it arrives.
  if (chosen.isEmpty() || isLearning()) return;
  for (const QString& chosenPath : chosen) {
    const QString path = QDir::toNativeSeparators(chosenPath);
    const QString suffix = QFileInfo(path).suffix();
    // The first file with a suffix fills the empty extension field; a text already there is kept.
    if (extension_->text().isEmpty() && !suffix.isEmpty()) extension_->setText(suffix);
    // The folder and file names are proposed together, and only while the folder name is empty.
    // "shot.abc" gives "ABC Files" and "abc_file".
    if (folderName_->text().isEmpty()) {
      const QString upper = suffix.toUpper();
      if (upper.isEmpty()) {
        QSettings settings;
        // Without a suffix, a number kept in the settings makes the names differ from one time to
        // the next: the first use gives "Custom-1 Files" and "cust_file_1", the next one 2.
        const int n = settings.value(QStringLiteral("AutoGFMUniqueFileID"), 0).toInt() + 1;
        folderName_->setText(tr("Custom-%1 Files").arg(n));
        fileName_->setText(tr("cust_file_%1").arg(n));
        settings.setValue(QStringLiteral("AutoGFMUniqueFileID"), n);
      } else {
        folderName_->setText(tr("%1 Files").arg(upper));
        fileName_->setText(tr("%1_file").arg(upper.toLower()));
      }
    }
    const bool listed = std::any_of(samples_.begin(), samples_.end(), [&](const Sample& s) { return s.path == path; });
    // A path already in the list is not added twice, though it may have filled empty fields above.
    if (listed) continue;
    Sample sample;
    sample.path = path;
    // Results refer to samples by this id and not by position, so sorting or removing samples does
    // not mix them up.
    sample.id = ++sampleIdCounter;
    samples_.push_back(sample);
  }
  // Ordered by file name without the folder. Rows of the list are built in this same order.
  std::sort(samples_.begin(), samples_.end(), [](const Sample& a, const Sample& b) {
    return QFileInfo(a.path).fileName() < QFileInfo(b.path).fileName();
  });
  submitSamples();
}

void Typesmith::submitSamples() {
  std::vector<TL::AgfmSample> refs;
  // Sends every sample of the list, not only the new ones.
  for (const Sample& s : samples_) refs.push_back({norvale::u8string(s.path.toUtf8().constData()), s.id});
  const int32_t session = session_;
  std::shared_ptr<TL::Engine> engine = engine_;
  // The call runs on the worker thread, so it captures copies and a share of the engine instead of
  // reading the window's members.
  runLearning([engine, session, refs] { return engine->AGFMAddFiles(session, refs); }, false);
}

void Typesmith::on_removeButton_clicked() {
  if (isLearning()) return;
  std::vector<int> rows;
  // Row numbers serve as indexes into samples_, which holds because rebuildSampleList adds one row
  // per sample in order.
  for (QTreeWidgetItem* item : filesTree_->selectedItems()) rows.push_back(filesTree_->indexOfTopLevelItem(item));
  std::vector<Sample> kept;
  std::vector<int32_t> ids;
  for (size_t i = 0; i < samples_.size(); ++i) {
    if (std::find(rows.begin(), rows.end(), int(i)) != rows.end())
      ids.push_back(samples_[i].id);
    else
      kept.push_back(samples_[i]);
  }
  samples_ = kept;
  const int32_t session = session_;
  std::shared_ptr<TL::Engine> engine = engine_;
  // Passing true makes finishLearning start a new session if this removal has emptied the list.
  runLearning([engine, session, ids] { return engine->AGFMRemoveFiles(session, ids); }, true);
}

// Common entry for adding and removing samples. The call is stored first and then tried; if the
// engine is busy it stays stored, and the timer started here tries it again every 100 ms.
void Typesmith::runLearning(std::function<NV::Buffer()> call, bool newSessionIfEmpty) {
  newSessionIfEmpty_ = newSessionIfEmpty;
  learningCall_ = std::move(call);
  // Each new call gets its own single retry on an idle engine; see learningDone.
  idleRefusals_ = 0;
  rebuildSampleList();  // the samples as chosen, while the call runs or waits
  setLearningControlsEnabled(false);
  progress_->show();
  setProgressBarFraction(progress_, -1);
  progressTimer_->start();
  startLearningWhenIdle();
}

void Typesmith::startLearningWhenIdle() {
  // Makes the method harmless to repeat: nothing happens without a stored call or while a worker
  // is running.
  if (!learningCall_ || worker_) return;
  // A command's scan uses the modules that identify the samples, and the engine would refuse
  // the call; the progress timer asks again until the command has ended.
  if (engine_->state() != TL::kEngineIdle) {
    messageLabel_->setText(waitingText());
    messageLabel_->setEnabled(true);
    setProgressBarFraction(progress_, -1);  // the engine's progress is the command's
    return;
  }
  // Only the waiting text is removed; any other message stays until a result replaces it.
  if (messageLabel_->text() == waitingText()) messageLabel_->clear();
  // The worker gets its own copy, so clearing learningCall_ while it runs does not pull the
  // function away from under it.
  const std::function<NV::Buffer()> call = learningCall_;
  // workerResult_ needs no lock: the thread writes it once, and learningDone reads it only after
  // wait() has returned.
  worker_ = QThread::create([this, call] { workerResult_ = call(); });
  // The signal is emitted on the worker thread, but this object belongs to the GUI thread, so
  // learningDone is queued and runs there.
  connect(worker_, &QThread::finished, this, &Typesmith::learningDone);
  worker_->start();
}

void Typesmith::learningDone() {
  // Besides the signal, stopLearning calls this directly. A finished signal still queued from that
  // worker then finds the pointer null and has no effect.
  if (!worker_) return;
  // A QThread must not be deleted while it runs, and when stopLearning calls this the thread may
  // not have ended yet.
  worker_->wait();
  delete worker_;
  worker_ = nullptr;
  // The result is moved out and the member emptied, so a retry starts with no trace of the earlier
  // answer.
  const NV::Buffer buffer = std::move(workerResult_);
  workerResult_ = NV::Buffer();
  // No result for a session the window holds: the engine refused the call, a command having
  // begun in the meantime. It waits again and runs once the engine is idle; refused a second
  // time while the engine is idle, the session is not the engine's after all and the result
  // stays missing.
  if (learningCall_ && buffer.size() == 0 && session_ > 0 &&
      (engine_->state() != TL::kEngineIdle || idleRefusals_++ == 0)) {
    // While the engine is busy, || skips the increment, so only empty results met on an idle
    // engine are counted. The first finds 0, retries and leaves 1; the second finds 1 and falls
    // through to finishLearning.
    startLearningWhenIdle();
    return;
  }
  finishLearning(buffer);
}

void Typesmith::finishLearning(const NV::Buffer& buffer) {
  // Cleared before the controls are updated, because their state depends on whether learning is
  // still under way.
  learningCall_ = nullptr;
  progressTimer_->stop();
  progress_->hide();
  if (messageLabel_->text() == waitingText()) messageLabel_->clear();
  setLearningControlsEnabled(true);
  // A missing result (the session is unknown, or the call was dropped) changes nothing.
  if (buffer.size() > 0) applyLearningResult(buffer);
  // Rebuilding the list has dropped its selection, so the Remove button is worked out again.
  on_filesTreeWidget_itemSelectionChanged();
  // Only a removal sets the flag. With its last sample gone, the session and the proposed names
  // are replaced by fresh ones.
  if (newSessionIfEmpty_ && samples_.empty()) startNewSession();
  // Needed even without a new result: setLearningControlsEnabled leaves Save off and switches the
  // matching box on regardless of the result.
  updatePatternControls();
  emit learningFinished();
}

void Typesmith::stopLearning() {
  if (!isLearning()) return;
  // A call that waits for the engine is dropped. One that runs is not cancelled: the cancel
  // request is the engine's one flag and would also stop a scan that runs meanwhile. Learning
  // reads a handful of samples, and a command waits for it rather than it for a command, so
  // waiting is short.
  learningCall_ = nullptr;
  // With learningCall_ cleared, learningDone cannot retry: it waits for the thread and passes on
  // whatever came back. A call that never started ends with an empty buffer, which leaves the
  // result as it was.
  if (worker_)
    learningDone();
  else
    finishLearning(NV::Buffer());
}

void Typesmith::setLearningControlsEnabled(bool enabled) {
  // Definitions and sources change what the learning call compares its samples with, so they
  // wait for it too.
  sourcesTree_->parentWidget()->setEnabled(enabled);
  tabs_->widget(1)->setEnabled(enabled);
  chooseFiles_->setEnabled(enabled);
  removeButton_->setEnabled(enabled && !filesTree_->selectedItems().isEmpty());
  // Off in both directions. Save also depends on the result and the names, so only
  // updatePatternControls turns it on.
  saveButton_->setEnabled(false);
  matching_->setEnabled(enabled);
}

void Typesmith::applyLearningResult(const NV::Buffer& buffer) {
  const size_t length = buffer.size();
  // The length must be the header plus whole entries: two samples make 6200 + 2 * 272 = 6744
  // bytes. This check comes before any read, and ByteView takes a 32-bit length. On failure
  // nothing is changed.
  if (length < kResultHeader || (length - kResultHeader) % kSampleEntry != 0 || length > UINT32_MAX) {
    std::printf("Bad length returned by add_files:list: = %u\n", unsigned(std::min<size_t>(length, UINT32_MAX)));
    std::fflush(stdout);
    return;
  }
  const ByteView view(buffer.data(), uint32_t(length));
  result_.startPattern = textAt(view, kStartPatternAt, kPatternSize);
  result_.endPattern = textAt(view, kEndPatternAt, kPatternSize);
  result_.largest = int64_t(view.getLE64(kLargestAt));
  result_.endUse = int32_t(view.getLE32(kEndUseAt));
  result_.acceptable = int32_t(view.getLE32(kAcceptableAt));
  result_.message = textAt(view, kMessageAt, kMessageSize);
  result_.mode = int32_t(view.getLE32(kModeAt));
  for (uint32_t m = 0; m < 3; ++m) result_.offered[m] = view.getU8(kOfferedAt + m) != 0;
  messageLabel_->setText(result_.message);

  // Zero stands for an empty field or a text that is not a size; then a limit is proposed instead
  // of kept.
  const int64_t typed = parseSize(maxFileSize_->text());
  const int64_t largest = result_.largest;
  int64_t proposal;
  if (typed == 0) {
    // Proposes ten times the largest sample, rounded up to a whole 1024: 1500 bytes give 15000,
    // then 15360. The comparison comes first so that largest * 10 is only computed where it fits
    // into 64 bits.
    proposal = largest > INT64_MAX / 10 ? INT64_MAX / 10 : largest * 10;
    if (proposal % 1024 != 0) proposal += 1024 - proposal % 1024;
  } else {
    // A size already in the field is only ever raised, to the largest sample if it is below that:
    // 1000 with a largest sample of 1500 becomes 1500. An earlier proposal is treated the same way
    // and is not multiplied again.
    proposal = typed >= largest ? typed : largest;
  }
  maxFileSize_->setText(sizeText1024(proposal));

  for (uint32_t at = kResultHeader; at < length; at += kSampleEntry) {
    const int32_t id = int32_t(view.getLE32(at));
    auto it = std::find_if(samples_.begin(), samples_.end(), [id](const Sample& s) { return s.id == id; });
    // An entry for a sample that is no longer in the list is skipped.
    if (it == samples_.end()) continue;
    it->moduleFlags = view.getLE32(at + 4);
    it->size = view.getLE64(at + 8);
    const QString name = textAt(view, at + 16, 255);
    // An empty name in the entry leaves the name from an earlier result in place.
    if (!name.isEmpty()) it->moduleName = name;
    it->reported = true;
  }
  // Drops samples that neither this result nor an earlier one has reported, so files the engine
  // returned no entry for vanish from the list.
  samples_.erase(std::remove_if(samples_.begin(), samples_.end(), [](const Sample& s) { return !s.reported; }),
                 samples_.end());
  rebuildSampleList();
  // The hint appears only if the engine sent no message of its own and at least three samples
  // share one non-empty module name. Two samples, or three with one unrecognised, show nothing.
  if (messageLabel_->text().isEmpty() && samples_.size() >= 3 && !samples_.front().moduleName.isEmpty() &&
      std::all_of(samples_.begin(), samples_.end(),
                  [&](const Sample& s) { return s.moduleName.toUtf8() == samples_.front().moduleName.toUtf8(); }))
    messageLabel_->setText(tr("All files can be recovered by the existing \"%1\" module.").arg(samples_.front().moduleName));
  updatePatternControls();
}

void Typesmith::rebuildSampleList() {
  // Row i must stay samples_[i], as on_removeButton_clicked depends on it. Clearing also drops the
  // selection.
  filesTree_->clear();
  // One provider is created on first use and shared by all windows of this class.
  static IconProvider icons;
  for (const Sample& s : samples_) {
    auto* item = new QTreeWidgetItem(filesTree_);
    item->setText(0, QFileInfo(s.path).fileName());
    item->setIcon(0, QIcon(icons.pixmapForPath(s.path)));
    item->setText(1, (s.moduleFlags & 1) ? tr("%1 (disabled)").arg(s.moduleName) : s.moduleName);
  }
}

void Typesmith::updatePatternControls() {
  // Only the value 1 counts as acceptable, and a running or waiting call switches the fields off
  // whatever the last result says.
  const bool acceptable = result_.acceptable == 1 && !isLearning();
  saveButton_->setEnabled(acceptable && !fileName_->text().isEmpty() && !folderName_->text().isEmpty());
  for (QWidget* w : std::initializer_list<QWidget*>{folderName_, fileName_, extension_, maxFileSize_, messageLabel_, matching_})
    w->setEnabled(acceptable);
  // An endUse of -1 makes the end pattern unavailable; otherwise 1 means ticked and anything else
  // unticked.
  useEndPattern_->setEnabled(acceptable && result_.endUse != -1);
  patternGroup_->setToolTip(acceptable ? QStringLiteral("StartPattern: %1\nEndPattern: %2")
                                             .arg(result_.startPattern, result_.endPattern)
                                       : QString());
  // The chosen mode is read before the box is emptied. modes_ translates rows to modes, since the
  // modes on offer change from result to result.
  const int current = matching_->currentIndex();
  const int previous = current >= 0 && size_t(current) < modes_.size() ? modes_[size_t(current)] : -1;
  matching_->clear();
  modes_.clear();
  // The box stays empty without an acceptable result. The earlier choice is lost with it, so the
  // next acceptable result starts from Normal.
  if (result_.acceptable != 1) return;
  const int want = previous == -1 ? 1 : previous;
  const QString names[3] = {tr("Loose (more files)"), tr("Normal"), tr("Tight (fewer files)")};
  int wanted = -1;
  for (int m = 0; m < 3; ++m) {
    // Normal is listed in every case, the other two only if offered. With just the tight mode
    // offered, modes_ is {1, 2}, and row 1 means mode 2.
    if (m != 1 && !result_.offered[m]) continue;
    matching_->addItem(names[m]);
    modes_.push_back(m);
    if (m == want) wanted = matching_->count() - 1;
  }
  // If the earlier mode is no longer on offer, the first row is taken.
  matching_->setCurrentIndex(wanted >= 0 ? wanted : 0);
  useEndPattern_->setChecked(result_.endUse == 1);
}

void Typesmith::on_matchingComboBox_activated(int index) {
  if (index < 0 || size_t(index) >= modes_.size() || isLearning()) return;
  const int mode = modes_[size_t(index)];
  // Choosing the mode already in effect costs no engine call.
  if (mode == result_.mode) return;
  // Unlike learning, this runs on the GUI thread. The answer has the same layout as a learning
  // result, so it takes the same path.
  applyLearningResult(engine_->AGFMSetMatching(session_, mode));
}

void Typesmith::on_filesTreeWidget_itemSelectionChanged() {
  removeButton_->setEnabled(!isLearning() && !filesTree_->selectedItems().isEmpty());
}

// ---- Saving ----

int Typesmith::saveLearnedModule() {
  // The fields start at 320, 384 and 416 and hold 63, 31 and 15 bytes of text, the flag 4 bytes at
  // 440 and the size 8 bytes at 448. Everything not written stays zero, including the terminators.
  std::vector<uint8_t> record(kFieldsSize, 0);
  putText(record, 320, 63, folderName_->text());
  putText(record, 384, 31, fileName_->text());
  putText(record, 416, 15, extension_->text());
  // A tick in a disabled box does not count, so a result without an end pattern cannot be saved
  // with one.
  const bool useEnd = useEndPattern_->isEnabled() && useEndPattern_->isChecked();
  const int64_t maxSize = parseSize(maxFileSize_->text());
  putLE(record, 440, useEnd ? 1 : 0, 4);
  putLE(record, 448, uint64_t(maxSize), 8);
  const int status = engine_->AGFMSave(session_, NV::Buffer(record.data(), record.size()));
  // Sent whether or not the save succeeded, with the names as typed and uncut, although the record
  // may hold shortened ones.
  track("typesmith_add_auto", {{QStringLiteral("status"), status},
                               {QStringLiteral("folder"), folderName_->text()},
                               {QStringLiteral("file"), fileName_->text()},
                               {QStringLiteral("ext"), extension_->text()},
                               {QStringLiteral("max_size"), qint64(maxSize)},
                               {QStringLiteral("use_end_pattern"), useEnd},
                               {QStringLiteral("start_pattern"), result_.startPattern},
                               {QStringLiteral("end_pattern"), result_.endPattern}});
  return status;
}

void Typesmith::on_saveButton_clicked() {
  if (isLearning() || refusedWhileBusy()) return;
  const int status = saveLearnedModule();
  // The earlier check does not rule this out: an operation can begin between it and the save.
  if (status == status::kBusy) {
    showBusy();
    return;
  }
  // The session and the fields are kept after a failure, so the user can correct the name and save
  // again. The error text is also read from this session, so it must still be open.
  if (status != 0) {
    showSaveError(status, folderName_->text());
    return;
  }
  startNewSession();
  reloadSources();
}

bool Typesmith::refusedWhileBusy() {
  // Shows the message itself when it returns true, so callers only have to leave.
  if (engine_->state() == TL::kEngineIdle) return false;
  showBusy();
  return true;
}

void Typesmith::showBusy() {
  QMessageBox box(QMessageBox::Information, QString(), tr("File modules cannot be changed while an operation runs."),
                  QMessageBox::Ok, this);
  box.setInformativeText(tr("Try again once it has ended."));
  box.setWindowModality(Qt::WindowModal);
  box.exec();
}

void Typesmith::showSaveError(int status, const QString& name) {
  QMessageBox box(this);
  box.setWindowModality(Qt::WindowModal);
  // -13 is the status for a name already taken, which the user can put right. Other failures show
  // the number and the engine's last error for the session.
  if (status == -13) {
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("A Typesmith module named \"%1\" already exists.").arg(name));
    box.setInformativeText(tr("Please enter a new name, or delete the existing file module."));
  } else {
    box.setIcon(QMessageBox::Critical);
    box.setText(tr("An unknown error occurred while saving (%1).").arg(status));
    box.setInformativeText(QString::fromStdString(engine_->AGFMLastError(session_)));
  }
  box.exec();
}

// ---- Hand-written definitions ----

void Typesmith::validateManualFields() {
  // The checks run in the order of the fields and stop at the first failure, so one message is
  // shown at a time. The definition as a whole is checked only when each field has passed.
  QString message;
  std::string error;
  if (!engine_->ValidatePattern(manualStart_->text().trimmed().toStdString(), &error))
    message = tr("Invalid start pattern: %1").arg(QString::fromStdString(error));
  else if (!engine_->ValidateSize(manualMaxSize_->text().trimmed().toStdString()))
    message = tr("Invalid file size");
  else if (manualNameTemplate_->text().trimmed().isEmpty())
    message = tr("Missing name");
  else if (manualTitle_->text().trimmed().isEmpty())
    message = tr("Missing title");
  if (message.isEmpty()) {
    // What the definition file's line cannot hold (a quote the line refuses, a field too
    // long) is named here, before Add, rather than refused after it with a bare status.
    TL::GfmUserDefinition fields;
    // Trimmed exactly as in on_manualAddButton_clicked, so the definition checked here is the one
    // added there.
    fields.startPattern = manualStart_->text().trimmed().toStdString();
    fields.maxFileSize = manualMaxSize_->text().trimmed().toStdString();
    fields.nameTemplate = manualNameTemplate_->text().trimmed().toStdString();
    fields.title = manualTitle_->text().trimmed().toStdString();
    if (!engine_->ValidateDefinition(fields, &error)) message = QString::fromStdString(error);
  }
  manualMessage_->setText(message);
  manualAddButton_->setEnabled(message.isEmpty());
}

void Typesmith::on_manualStartPatternLineEdit_textChanged(const QString&) { validateManualFields(); }
void Typesmith::on_manualMaxFileSizeLineEdit_textChanged(const QString&) { validateManualFields(); }
void Typesmith::on_manualNameTemplateLineEdit_textChanged(const QString&) { validateManualFields(); }
void Typesmith::on_manualTitleLineEdit_textChanged(const QString&) { validateManualFields(); }

void Typesmith::on_syntaxButton_clicked() { syntaxHelp_ = FMSyntax::showFor(this); }

void Typesmith::on_manualAddButton_clicked() {
  if (refusedWhileBusy()) return;
  TL::GfmUserDefinition fields;
  fields.startPattern = manualStart_->text().trimmed().toStdString();
  fields.maxFileSize = manualMaxSize_->text().trimmed().toStdString();
  fields.nameTemplate = manualNameTemplate_->text().trimmed().toStdString();
  fields.title = manualTitle_->text().trimmed().toStdString();
  const int status = engine_->GFMAdd(fields);
  track("typesmith_add_manual", {{QStringLiteral("status"), status},
                                 {QStringLiteral("startPattern"), QString::fromStdString(fields.startPattern)},
                                 {QStringLiteral("maxFileSize"), QString::fromStdString(fields.maxFileSize)},
                                 {QStringLiteral("nameTemplate"), QString::fromStdString(fields.nameTemplate)},
                                 {QStringLiteral("title"), QString::fromStdString(fields.title)}});
  if (status == status::kBusy) {
    showBusy();
    return;
  }
  if (status != 0) {
    showSaveError(status, manualTitle_->text().trimmed());
    return;
  }
  // Reached only on success; after a failure the typed fields stay for correction.
  reloadSources();
  manualStart_->clear();
  manualMaxSize_->clear();
  manualNameTemplate_->clear();
  manualTitle_->clear();
  // Clearing the fields above runs the validation through textChanged and leaves a complaint about
  // the empty form. It is wiped last; Add stays disabled.
  manualMessage_->clear();
}

// ---- Sources ----

void Typesmith::reloadSources() {
  sources_ = engine_->FMGetSources();
  auto display = [](const TL::FmSourceEntry& s) {
    return s.kind == 0 ? tr("Built-in") : QFileInfo(QString::fromUtf8(s.path.c_str())).baseName();
  };
  // Kind 0, the built-in set, comes first and the rest follow by displayed name. Sorting sources_
  // itself keeps row i equal to sources_[i], which the slots below rely on.
  std::stable_sort(sources_.begin(), sources_.end(), [&](const TL::FmSourceEntry& a, const TL::FmSourceEntry& b) {
    if ((a.kind == 0) != (b.kind == 0)) return a.kind == 0;
    return display(a) < display(b);
  });
  sourcesTree_->clear();
  for (const TL::FmSourceEntry& s : sources_) {
    auto* item = new QTreeWidgetItem(sourcesTree_);
    item->setText(0, display(s));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(1, s.enabled ? Qt::Checked : Qt::Unchecked);
  }
  // Clearing the list dropped the selection, so the Remove button is brought up to date.
  on_sourcesTreeWidget_itemSelectionChanged();
}

void Typesmith::on_sourcesTreeWidget_itemClicked(QTreeWidgetItem* item, int column) {
  const int row = sourcesTree_->indexOfTopLevelItem(item);
  if (column != 1 || row < 0 || size_t(row) >= sources_.size()) return;
  const bool checked = item->checkState(1) == Qt::Checked;
  // Copied, because the message boxes below let other events run and reloadSources replaces the
  // vector.
  const TL::FmSourceEntry source = sources_[size_t(row)];
  // A click beside the check box also arrives here. The item has already changed its mark by now,
  // so equal states mean that nothing was toggled.
  if ((source.enabled != 0) == checked) return;
  if (refusedWhileBusy()) {
    reloadSources();  // the check mark goes back to what the engine has
    return;
  }
  // This only informs: the box has no Cancel, and the set is disabled once it closes.
  if (!checked && source.kind == 0) {
    QMessageBox box(QMessageBox::Warning, QString(),
                    tr("Disabling this set of file definitions may adversely affect recovery of some files."),
                    QMessageBox::Ok, this);
    box.setInformativeText(tr("We recommend leaving this set enabled for the best Deep Scan recovery results."));
    box.setWindowModality(Qt::WindowModal);
    box.exec();
  }
  // The engine is given the source's own index, not the row, because the rows are sorted.
  if (engine_->FMSourceSetEnabled(source.index, checked) == status::kBusy) showBusy();
  // Reading the sources back also corrects the check mark if the engine refused the change.
  reloadSources();
}

void Typesmith::on_sourcesTreeWidget_itemSelectionChanged() {
  bool any = false, builtIn = false;
  for (QTreeWidgetItem* item : sourcesTree_->selectedItems()) {
    const int row = sourcesTree_->indexOfTopLevelItem(item);
    if (row < 0 || size_t(row) >= sources_.size()) continue;
    any = true;
    builtIn = builtIn || sources_[size_t(row)].kind == 0;
  }
  // One built-in source in the selection is enough to block the removal of all of it.
  removeSourceButton_->setEnabled(any && !builtIn);
}

void Typesmith::on_removeSourceButton_clicked() {
  std::vector<int32_t> indexes;
  QStringList names;
  for (QTreeWidgetItem* item : sourcesTree_->selectedItems()) {
    const int row = sourcesTree_->indexOfTopLevelItem(item);
    // Built-in sources are passed over here too, so the removal does not depend on the button's
    // state alone.
    if (row < 0 || size_t(row) >= sources_.size() || sources_[size_t(row)].kind == 0) continue;
    indexes.push_back(sources_[size_t(row)].index);
    names << item->text(0);
  }
  if (indexes.empty() || refusedWhileBusy()) return;
  // Deleting removes the definition files themselves, so it is confirmed first.
  QMessageBox box(QMessageBox::Question, QString(),
                  tr("Delete the file definitions \"%1\"?").arg(names.join(QStringLiteral("\", \""))),
                  QMessageBox::Yes | QMessageBox::Cancel, this);
  box.setInformativeText(tr("Their definition files are removed from the file modules folder."));
  box.setWindowModality(Qt::WindowModal);
  if (box.exec() != QMessageBox::Yes) return;
  // An operation may have begun while the question was open, so a busy answer is handled here as
  // well.
  if (engine_->FMSourceDelete(indexes) == status::kBusy) showBusy();
  reloadSources();
}

// ---- Showing and closing ----

void Typesmith::showEvent(QShowEvent* event) {
  // The sources may have changed while the window was hidden, so they are read anew each time it
  // is shown.
  reloadSources();
  QDialog::showEvent(event);
}

void Typesmith::closeEvent(QCloseEvent* event) {
  QSettings().setValue(QStringLiteral("TypesmithWindowGeometry"), saveGeometry());
  // Must come before startNewSession, which ends the session that a running call is still using.
  // The window then opens next time with an empty sample list.
  stopLearning();
  startNewSession();
  QDialog::closeEvent(event);
}
