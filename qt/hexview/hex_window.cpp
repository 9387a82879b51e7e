#include "qt/hexview/hex_window.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/binary_template.h"
#include "common/byte_stream.h"
#include "common/log.h"
#include "qt/hexview/hex_dialogs.h"
#include "qt/hexview/hex_find.h"
#include "qt/hexview/template_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/window_ports.h"
#include "backend/engine/engine.h"
#include "backend/sources/engine_disk.h"

static void initTemplateResources() {
  Q_INIT_RESOURCE(hexview_templates);
}

namespace {

// A text a label can wrap: a run of 40 characters without a space is given a zero-width
// space, where a line may break (an error text need not have spaces).
QString wrappable(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 40);
  int run = 0;
  for (const QChar c : text) {
    run = c.isSpace() ? 0 : run + 1;
    if (run > 40 && !c.isLowSurrogate()) {
      out += QChar(0x200B);
      run = 1;
    }
    out += c;
  }
  return out;
}

// The data of the template list's note that the user's templates are loading (a template's
// item holds its name, which is never empty).
const QString kLoadingNote = QStringLiteral("\x01loading");

QColor templateColor(bool dark) { return dark ? QColor(128, 100, 100) : QColor(255, 200, 200); }
QColor findColor(bool dark) { return dark ? QColor(100, 100, 128) : QColor(200, 200, 255); }

std::shared_ptr<NV::ByteStream> openFile(const QString& path) {
  auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path.toStdString()));
  if (!stream->open(NV::ByteStream::kModeRead)) return nullptr;
  return stream;
}

// The window's own stream as a template run reads it: every read takes the lock the copy
// takes too, and the position is this stream's, so the GUI thread and the run never move
// one read position between them.
class LockedStream : public NV::ByteStream {
public:
  LockedStream(std::shared_ptr<NV::ByteStream> base, std::mutex* lock, uint64_t length)
      : base_(std::move(base)), lock_(lock), length_(length) {
    open(kModeRead);
  }

protected:
  uint64_t _length() override { return length_; }
  bool _seek(uint64_t position) override {
    if (position >= length_) return false;
    position_ = position;
    return true;
  }
  int32_t _read(void* destination, uint32_t count) override {
    std::lock_guard<std::mutex> hold(*lock_);
    const int32_t got = base_->readAt(position_, destination, count);
    if (got > 0) position_ += uint64_t(got);
    return got;
  }
  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }

private:
  std::shared_ptr<NV::ByteStream> base_;
  std::mutex* lock_;  // lives in the TemplateRuns the run holds
  uint64_t length_;
  uint64_t position_ = 0;
};

} // namespace

// The template runs of one window. A pool thread takes the waiting request, runs it, builds
// its tree and hands that back, until no request waits; a request made meanwhile replaces
// the waiting one. So at most one run goes on per window, at most one waits, and no
// template (they are the window's own) runs on two threads at once. The thread holds this
// record, the template and the stream, so a window closed mid-run neither waits nor leaves
// the run reading freed memory.
struct HexWindow::TemplateRuns {
  struct Request {
    quint64 id = 0;
    std::shared_ptr<NV::BinaryTemplate> binaryTemplate;
    qint64 cursor = 0;
    qint64 length = 0;
  };
  QObject* app = nullptr;  // where results are queued: it outlives every pool thread
  QPointer<HexWindow> window;
  std::shared_ptr<NV::ByteStream> stream;
  std::mutex streamLock;  // one read of the stream at a time: the copy's or a run's
  std::mutex mutex;       // guards waiting and working
  std::optional<Request> waiting;
  bool working = false;

  void work();
};

// A run's outcome on its way to the window; the tree is freed here unless the window took it.
struct HexWindow::TemplateResult {
  quint64 id = 0;
  qint64 cursor = 0;
  TemplateNode* tree = nullptr;  // null after an error
  QString error;
  ~TemplateResult() { delete tree; }
};

void HexWindow::TemplateRuns::work() {
  for (;;) {
    Request request;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (!waiting) {
        working = false;
        return;
      }
      request = std::move(*waiting);
      waiting.reset();
    }
    auto locked = std::make_shared<LockedStream>(stream, &streamLock, uint64_t(request.cursor + request.length));
    auto range = std::make_shared<NV::ByteStreamRange>(
        locked, NV::ByteStream::Range{uint64_t(request.cursor), uint64_t(request.length)});
    std::string error;
    std::shared_ptr<NV::BinaryTemplate::Section> root = request.binaryTemplate->apply(range, &error);
    auto result = std::make_shared<TemplateResult>();
    result->id = request.id;
    result->cursor = request.cursor;
    result->error = QString::fromStdString(error);
    // A deep result takes a while to turn into rows: that is done here too; the model that
    // shows the rows is made on the GUI thread.
    if (error.empty()) result->tree = TemplateModel::buildTree(*root, 0);
    root.reset();
    QPointer<HexWindow> target = window;
    QMetaObject::invokeMethod(app, [target, result] {
      if (target) target->templateFinished(*result);
    }, Qt::QueuedConnection);
  }
}

// What a find shares between its pool thread and the window: the thread keeps its own
// reference, so a window closed mid-find does not wait and the result is simply dropped.
struct HexWindow::FindJob {
  std::atomic<bool> cancel{false};
  std::atomic<double> progress{0.0};
  std::atomic<bool> done{false};
  HexFindOutcome outcome = HexFindOutcome::NotFound;  // written before done
  uint64_t offset = 0;
  qint64 patternLength = 0;
};

HexWindow::HexWindow(QWidget* parent, const QString& path)
    : HexWindow(parent, tr("\"%1\" Hex Viewer").arg(QFileInfo(path).fileName()),
                [path] { return openFile(path); }) {}

HexWindow::HexWindow(QWidget* parent, const QString& title, StreamOpener opener)
    : QDialog(parent),
      opener_(std::move(opener)),
      templateRuns_(std::make_shared<TemplateRuns>()),
      loadRequest_(std::make_shared<std::atomic<quint64>>(0)),
      closing_(std::make_shared<std::atomic<bool>>(false)) {
  templateRuns_->app = QCoreApplication::instance();
  templateRuns_->window = this;
  setupView();
  setWindowTitle(title);
  bindStream();
}

HexWindow::~HexWindow() {
  if (findJob_) findJob_->cancel = true;
  // A run or a load going on is abandoned: it ends at its next check on its pool thread, none
  // starts after it, and a load stops before its next template.
  *closing_ = true;
  {
    std::lock_guard<std::mutex> hold(templateRuns_->mutex);
    templateRuns_->waiting.reset();
  }
  ++*loadRequest_;
}

QString HexWindow::userTemplateFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
         QStringLiteral("/Templates");
}

void HexWindow::setupView() {
  initTemplateResources();
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(875, 593);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 1);

  auto* tools = new QHBoxLayout;
  tools->setContentsMargins(4, 4, 4, 4);
  auto button = [&](const char* name, const QString& text) {
    auto* b = new QPushButton(text);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
  };
  QPushButton* goTo = button("hexGoToOffsetButton", tr("Go to Offset\u2026"));
  QPushButton* find = button("findButton", tr("Find\u2026"));
  findPrevButton_ = button("findPrevButton", tr("Find Prev"));
  findNextButton_ = button("findNextButton", tr("Find Next"));
  clearFindButton_ = button("clearFindButton", tr("Clear Find"));
  QPushButton* refresh = button("refreshButton", tr("Refresh"));
  refresh->setToolTip(tr("Load the templates again"));
  templatesComboBox_ = new QComboBox;
  templatesComboBox_->setObjectName(QStringLiteral("templatesComboBox"));
  templatesComboBox_->setMinimumContentsLength(24);
  tools->addWidget(goTo);
  tools->addSpacing(20);
  tools->addWidget(find);
  tools->addSpacing(8);
  tools->addWidget(findPrevButton_);
  tools->addSpacing(8);
  tools->addWidget(findNextButton_);
  tools->addSpacing(8);
  tools->addWidget(clearFindButton_);
  tools->addStretch(1);
  tools->addWidget(new QLabel(tr("Template:")));
  tools->addSpacing(12);
  tools->addWidget(templatesComboBox_);
  tools->addSpacing(8);
  tools->addWidget(refresh);
  // A template the user wrote that fails to load must say so here, not only in the log.
  templateErrorsLabel_ = new QLabel;
  templateErrorsLabel_->setObjectName(QStringLiteral("templateErrorsLabel"));
  templateErrorsLabel_->setStyleSheet(QStringLiteral("color: #c03030"));
  templateErrorsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  templateErrorsLabel_->hide();
  tools->addSpacing(8);
  tools->addWidget(templateErrorsLabel_);
  layout->addLayout(tools);

  auto* content = new QHBoxLayout;
  content->setSpacing(0);
  hexView_ = new NVQHexView;
  hexView_->setObjectName(QStringLiteral("hexView"));
  hexView_->setFrameStyle(int(QFrame::StyledPanel) | int(QFrame::Sunken));
  hexView_->setMinimumWidth(100);
  hexView_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  treeView_ = new DeselectableTreeView;
  treeView_->setObjectName(QStringLiteral("treeView"));
  treeView_->setUniformRowHeights(true);
  content->addWidget(hexView_);
  content->addWidget(treeView_, 1);
  layout->addLayout(content, 1);

  auto* inspector = new QHBoxLayout;
  inspector->setContentsMargins(4, 2, 4, 2);
  dataInspectorComboBox_ = new QComboBox;
  dataInspectorComboBox_->setObjectName(QStringLiteral("dataInspectorComboBox"));
  dataInspectorComboBox_->addItems({tr("Unsigned Int (Little Endian)"), tr("Unsigned Int (Big Endian)"),
                                    tr("Signed Int (Little Endian)"), tr("Signed Int (Big Endian)"),
                                    tr("Float (Little Endian)"), tr("Float (Big Endian)")});
  dataInspectorLabel_ = new QLabel;
  dataInspectorLabel_->setObjectName(QStringLiteral("dataInspectorLabel"));
  dataInspectorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  inspector->addWidget(dataInspectorComboBox_);
  inspector->addSpacing(12);
  inspector->addWidget(dataInspectorLabel_, 1);
  layout->addLayout(inspector);

  hexSelectionLabel_ = new QLabel;
  hexSelectionLabel_->setObjectName(QStringLiteral("hexSelectionLabel"));
  hexSelectionLabel_->setAlignment(Qt::AlignCenter);
  QFont statusFont = hexSelectionLabel_->font();
  statusFont.setPointSize(11);
  hexSelectionLabel_->setFont(statusFont);
  hexSelectionLabel_->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(hexSelectionLabel_);

  setFindButtons(false);
  connect(hexView_, &NVQHexView::selectionChanged, this, &HexWindow::on_hexView_selectionChanged);
  connect(hexView_, &NVQHexView::doubleClickedByte, this, &HexWindow::on_hexView_doubleClickedByte);
  connect(hexView_, &NVQHexView::showContextMenu, this, &HexWindow::on_hexView_showContextMenu);
  // Inspector bytes come from the view's cache: fill the label when they arrive.
  connect(hexView_, &NVQHexView::bytesArrived, this, [this] {
    if (dataInspectorLabel_->text().isEmpty()) updateInspector();
  });
  connect(goTo, &QPushButton::clicked, this, &HexWindow::on_hexGoToOffsetButton_clicked);
  connect(find, &QPushButton::clicked, this, &HexWindow::on_findButton_clicked);
  connect(findPrevButton_, &QPushButton::clicked, this, &HexWindow::on_findPrevButton_clicked);
  connect(findNextButton_, &QPushButton::clicked, this, &HexWindow::on_findNextButton_clicked);
  connect(clearFindButton_, &QPushButton::clicked, this, &HexWindow::on_clearFindButton_clicked);
  connect(refresh, &QPushButton::clicked, this, &HexWindow::on_refreshButton_clicked);
  connect(templatesComboBox_, qOverload<int>(&QComboBox::activated), this,
          &HexWindow::on_templatesComboBox_activated);
  connect(dataInspectorComboBox_, qOverload<int>(&QComboBox::activated), this,
          &HexWindow::on_dataInspectorComboBox_activated);

  loadTemplates();
  applyPalette();
}

void HexWindow::bindStream() {
  std::shared_ptr<NV::ByteStream> viewStream = opener_ ? opener_() : nullptr;
  sideStream_ = opener_ ? opener_() : nullptr;
  findStream_ = opener_ ? opener_() : nullptr;
  templateRuns_->stream = sideStream_;  // before any run starts
  dataLength_ = viewStream ? qint64(viewStream->length()) : 0;
  hexView_->setByteStream(viewStream);
  hexView_->setFixedWidth(hexView_->minimumSizeHint().width());
  on_hexView_selectionChanged();
}

void HexWindow::setFindButtons(bool enabled) {
  findPrevButton_->setEnabled(enabled);
  findNextButton_->setEnabled(enabled);
  clearFindButton_->setEnabled(enabled);
}

void HexWindow::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyPalette();
}

void HexWindow::applyPalette() {
  darkTheme_ = palette().color(QPalette::Base).lightnessF() < 0.5;
  hexView_->setSectorShade(darkTheme_ ? QColor(100, 100, 100) : QColor(235, 235, 235));
  if (templateHighlight_ != -1) {
    hexView_->removeHighlight(templateHighlight_);
    templateHighlight_ = hexView_->addHighlight(templateRange_, templateColor(darkTheme_));
  }
  if (findHighlight_ != -1) {
    hexView_->removeHighlight(findHighlight_);
    findHighlight_ = hexView_->addHighlight(findRange_, findColor(darkTheme_));
  }
}

void HexWindow::on_hexView_selectionChanged() {
  const QLocale locale;
  const ByteRange s = hexView_->selection();
  if (s.isEmpty())
    hexSelectionLabel_->setText(tr("0 bytes selected out of %1").arg(locale.toString(dataLength_)));
  else if (s.length == 1)
    hexSelectionLabel_->setText(tr("%1 byte selected at offset %2 out of %3")
                                    .arg(1).arg(locale.toString(s.offset)).arg(locale.toString(dataLength_)));
  else
    hexSelectionLabel_->setText(tr("%1 bytes selected at offset %2 out of %3")
                                    .arg(locale.toString(s.length), locale.toString(s.offset),
                                         locale.toString(dataLength_)));
  updateInspector();
}

void HexWindow::on_dataInspectorComboBox_activated() {
  updateInspector();
}

// The bytes come from the view's cache, so the inspector never waits for a drive: when they
// are not there yet the label stays empty and is filled when they arrive.
void HexWindow::updateInspector() {
  dataInspectorLabel_->clear();
  const ByteRange s = hexView_->selection();
  if (s.isEmpty() || s.length > 8) return;
  QByteArray bytes;
  if (!hexView_->cachedBytes(s.offset, int(s.length), &bytes)) return;
  const int code = dataInspectorComboBox_->currentIndex();
  const int n = bytes.size();
  if (n != 1 && n != 2 && n != 4 && n != 8) return;
  uint8_t b[8] = {};
  std::memcpy(b, bytes.constData(), size_t(n));
  if (code == 1 || code == 3 || code == 5) std::reverse(b, b + n);
  uint64_t u = 0;
  for (int i = n; i-- > 0;) u = (u << 8) | b[i];
  const QLocale locale;
  QString text;
  if (code <= 1) {
    text = locale.toString(qulonglong(u));
  } else if (code <= 3) {
    int64_t v = int64_t(u);
    if (n < 8 && (u >> (8 * n - 1)) & 1) v = int64_t(u | (~uint64_t(0) << (8 * n)));
    text = locale.toString(qlonglong(v));
  } else if (n == 4) {
    float f;
    std::memcpy(&f, b, 4);
    text = locale.toString(double(f), 'g', 6);
  } else if (n == 8) {
    double d;
    std::memcpy(&d, b, 8);
    text = locale.toString(d, 'g', 6);
  }
  dataInspectorLabel_->setText(text);
}

void HexWindow::on_hexView_showContextMenu(QPoint pos) {
  const ByteRange s = hexView_->selection();
  if (s.isEmpty()) return;
  QMenu menu(this);
  QAction* copy = menu.addAction(s.length == 1 ? tr("Copy 1 Byte as Hex")
                                               : tr("Copy %1 Bytes as Hex").arg(s.length));
  menu.addSeparator();
  QAction* clear = menu.addAction(tr("Clear Selection"));
  QAction* chosen = menu.exec(hexView_->viewport()->mapToGlobal(pos));
  if (chosen == clear) hexView_->clearSelection();
  if (chosen == copy) copySelection();
}

// A copy reads the whole selection into memory, so it is bounded; past the bound the user
// is told instead of the program reading gigabytes.
void HexWindow::copySelection() {
  const ByteRange s = hexView_->selection();
  if (s.isEmpty()) return;
  if (s.length > kMaxCopyBytes) {
    QMessageBox::information(this, windowTitle(),
                             tr("The selection is too large to copy: at most %1 bytes can be "
                                "copied as hexadecimal text.")
                                 .arg(QLocale().toString(kMaxCopyBytes)));
    return;
  }
  QByteArray bytes(int(s.length), '\0');
  std::lock_guard<std::mutex> hold(templateRuns_->streamLock);  // a template run may read it too
  if (!sideStream_ ||
      sideStream_->readAt(uint64_t(s.offset), bytes.data(), uint32_t(s.length)) != int32_t(s.length)) {
    NV::log::log<1>("HexWindow: Can't seek to %llu and read %llu bytes",
                    (unsigned long long)s.offset, (unsigned long long)s.length);
    bytes.clear();
  }
  QApplication::clipboard()->setText(QString::fromLatin1(bytes.toHex().toUpper()));
}

void HexWindow::on_hexGoToOffsetButton_clicked() {
  if (!goToDialog_) {
    goToDialog_ = new HexGoToOffset(this);
    goToDialog_->setWindowModality(Qt::WindowModal);
  }
  goToDialog_->setDataLength(quint64(dataLength_));
  if (goToDialog_->exec() == QDialog::Accepted) hexView_->scrollToOffset(qint64(goToDialog_->offset()));
}

// ---- templates ----

// A template found in a template folder on its way through a load: read on the GUI thread
// (a small file), compiled and run once for its name on a pool thread.
struct HexWindow::LoadedTemplate {
  QString fileName;
  int folder = 0;  // 0 built in, 1 the user's
  std::string script;
  std::shared_ptr<NV::BinaryTemplate> binaryTemplate;  // null while not loaded or refused
  QString error;                                       // why it was refused
};

// Each template's script runs once as it loads, within its run's bounds: on a pool thread,
// so that a folder of hostile templates does not stop the window. The built-in templates
// are listed once they are loaded (a moment), the user's once they are all loaded too; a
// newer load (Refresh) makes an older one stop and its result is dropped.
void HexWindow::loadTemplates() {
  const quint64 id = ++*loadRequest_;
  const QStringList folders = {QStringLiteral(":/templates"), userTemplateFolder()};
  std::vector<LoadedTemplate> found;
  for (int f = 0; f < folders.size(); ++f) {
    const QFileInfoList files = QDir(folders[f]).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& info : files) {
      LoadedTemplate t;
      t.fileName = info.fileName();
      t.folder = f;
      QFile file(info.filePath());
      // Template files are small scripts; a large one is not a template.
      if (info.size() > (1 << 20) || !file.open(QIODevice::ReadOnly)) {
        NV::log::log<2>("%s: Cannot open \"%s\"", "HexWindow::loadTemplates",
                        info.fileName().toStdString());
        t.error = tr("cannot be opened");
      } else {
        t.script = file.readAll().toStdString();
      }
      found.push_back(std::move(t));
    }
  }
  ++loadsPending_;
  userTemplatesFollow_ = std::any_of(found.begin(), found.end(), [](const LoadedTemplate& t) { return t.folder == 1; });
  std::shared_ptr<std::atomic<quint64>> latest = loadRequest_;
  // The window's templates are abandoned with it.
  const NV::BinaryTemplate::RunLimits limits{0, std::chrono::milliseconds(0), closing_};
  QPointer<HexWindow> target(this);
  QObject* app = QCoreApplication::instance();
  QThreadPool::globalInstance()->start([found = std::move(found), latest, id, limits, target, app]() mutable {
    for (int folder = 0; folder < 2; ++folder) {
      auto loaded = std::make_shared<std::vector<LoadedTemplate>>();
      for (LoadedTemplate& t : found) {
        if (t.folder != folder) continue;
        if (*latest == id && t.error.isEmpty()) {
          try {
            t.binaryTemplate = std::make_shared<NV::BinaryTemplate>(t.script, limits);
          } catch (const std::string& error) {
            NV::log::log<2>("%s: \"%s\" error: %s", "HexWindow::loadTemplates", t.fileName.toStdString(), error);
            t.error = QString::fromStdString(error);
          }
        }
        t.script.clear();
        loaded->push_back(std::move(t));
      }
      const bool userFolder = folder == 1;
      QMetaObject::invokeMethod(app, [target, id, loaded, userFolder] {
        if (target) target->templatesLoaded(id, *loaded, userFolder);
      }, Qt::QueuedConnection);
    }
  });
}

// The built-in templates start the list anew, remembering the choice it had, with a note at
// its end while the user's load; the user's take the note's place. The remembered choice is put back (and applied) when its template comes,
// unless the user chose another meanwhile. A user's template that takes the name of the one
// chosen takes its place in the table, and is applied in its turn.
void HexWindow::templatesLoaded(quint64 request, const std::vector<LoadedTemplate>& loaded, bool userFolder) {
  if (userFolder) --loadsPending_;
  if (request != *loadRequest_) return;
  if (!userFolder) {
    rememberedTemplate_ = templatesComboBox_->currentData().toString();
    reselected_ = false;
    refused_.clear();
    templatesComboBox_->clear();
    templatesComboBox_->addItem(tr("None"));
    templatesComboBox_->insertSeparator(1);
  } else if (templatesComboBox_->findData(kLoadingNote) >= 0) {
    const int note = templatesComboBox_->findData(kLoadingNote);
    templatesComboBox_->removeItem(note);
    templatesComboBox_->removeItem(note - 1);  // its separator
  }
  bool userSeparator = false;
  bool replacedChoice = false;
  for (const LoadedTemplate& t : loaded) {
    if (!t.binaryTemplate) {
      refused_ << QStringLiteral("%1: %2").arg(t.fileName, TemplateModel::shownText(t.error));
      continue;
    }
    templates_[t.binaryTemplate->name()] = t.binaryTemplate;
    if (t.folder == 1 && !userSeparator) {
      templatesComboBox_->insertSeparator(templatesComboBox_->count());
      userSeparator = true;
    }
    const QString name = QString::fromStdString(t.binaryTemplate->name());
    if (userFolder && templatesComboBox_->currentIndex() > 0 && name == templatesComboBox_->currentData().toString())
      replacedChoice = true;
    // The list shows a short form; the item keeps the whole name.
    templatesComboBox_->addItem(TemplateModel::shownText(name, kMaxListedChars), name);
    if (name == rememberedTemplate_ && !reselected_ && templatesComboBox_->currentIndex() <= 0) {
      reselected_ = true;
      replacedChoice = false;
      templatesComboBox_->setCurrentIndex(templatesComboBox_->count() - 1);
      templateHighlight_ = hexView_->removeHighlight(templateHighlight_);
      applyTemplate();
    }
  }
  if (replacedChoice) {
    templateHighlight_ = hexView_->removeHighlight(templateHighlight_);
    applyTemplate();
  }
  if (!userFolder && userTemplatesFollow_) {
    templatesComboBox_->insertSeparator(templatesComboBox_->count());
    templatesComboBox_->addItem(tr("Loading user templates\u2026"), kLoadingNote);
    if (auto* items = qobject_cast<QStandardItemModel*>(templatesComboBox_->model()))
      items->item(templatesComboBox_->count() - 1)->setEnabled(false);
  }
  templateErrorsLabel_->setVisible(!refused_.isEmpty());
  templateErrorsLabel_->setText(tr("%n template(s) not loaded", "", int(refused_.size())));
  templateErrorsLabel_->setToolTip(refused_.join(QLatin1Char('\n')));
}

void HexWindow::on_refreshButton_clicked() {
  loadTemplates();
}

void HexWindow::on_templatesComboBox_activated() {
  templateHighlight_ = hexView_->removeHighlight(templateHighlight_);
  applyTemplate();
}

void HexWindow::on_hexView_doubleClickedByte(qint64 byte) {
  cursor_ = byte;
  applyTemplate();
}

void HexWindow::clearTemplateTree() {
  templateRunning_ = false;
  treeView_->setModel(nullptr);
  delete model_;
  model_ = nullptr;
}

// The run goes to the window's template runs; the tree says it is running meanwhile. This
// request supersedes any made before it: one still waiting is dropped, one running ends by
// its bounds and its result is not shown.
void HexWindow::applyTemplate() {
  const quint64 id = ++templateRequest_;
  {
    std::lock_guard<std::mutex> hold(templateRuns_->mutex);
    templateRuns_->waiting.reset();
  }
  if (templatesComboBox_->currentIndex() == 0) {
    clearTemplateTree();
    return;
  }
  auto it = templates_.find(templatesComboBox_->currentData().toString().toStdString());
  if (it == templates_.end() || cursor_ < 0 || !sideStream_ || cursor_ > dataLength_) {
    if (templateRunning_) clearTemplateTree();
    return;
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(templateRuns_->mutex);
    templateRuns_->waiting = TemplateRuns::Request{id, it->second, cursor_, dataLength_ - cursor_};
    start = !templateRuns_->working;
    templateRuns_->working = true;
  }
  if (start) {
    std::shared_ptr<TemplateRuns> runs = templateRuns_;
    QThreadPool::globalInstance()->start([runs] { runs->work(); });
  }
  templateRunning_ = true;
  if (!runningModel_) {
    runningModel_ = new QStandardItemModel(this);
    auto* row = new QStandardItem(tr("Applying template\u2026"));
    row->setEnabled(false);
    row->setEditable(false);
    runningModel_->appendRow(row);
    runningModel_->setHorizontalHeaderLabels({tr("Name"), tr("Value")});
  }
  templateHighlight_ = hexView_->removeHighlight(templateHighlight_);
  treeView_->setModel(runningModel_);
  delete model_;
  model_ = nullptr;
}

void HexWindow::templateFinished(TemplateResult& result) {
  if (result.id != templateRequest_) return;  // a newer request superseded it
  if (!result.error.isEmpty()) {
    clearTemplateTree();
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                tr("Cannot apply template at offset %1.").arg(result.cursor),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("templateErrorBox"));
    box->setInformativeText(wrappable(TemplateModel::shownText(result.error)));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return;
  }
  templateRunning_ = false;
  auto* model = new TemplateModel(this);
  model->setRoot(std::exchange(result.tree, nullptr));
  treeView_->setModel(model);
  delete model_;
  model_ = model;
  treeView_->expandAll();
  connect(treeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &HexWindow::treeViewSelectionChanged);
  // The name column is sized once, to the names of the first rows (the header measures at
  // most its resize precision of them, each cut to TemplateModel::kMaxShownChars), and to no
  // more than half the tree: never again as rows are expanded or scrolled to.
  treeView_->resizeColumnToContents(0);
  treeView_->setColumnWidth(0, std::min(treeView_->columnWidth(0), treeView_->viewport()->width() / 2));
}

void HexWindow::treeViewSelectionChanged() {
  templateHighlight_ = hexView_->removeHighlight(templateHighlight_);
  const QModelIndexList rows = treeView_->selectionModel()->selectedRows();
  if (rows.size() != 1) return;
  const auto* node = static_cast<const TemplateNode*>(TreeModel::nodeOf(rows.first()));
  if (!node) return;
  templateRange_ = ByteRange(cursor_ + node->range.offset, node->range.length);
  templateHighlight_ = hexView_->addHighlight(templateRange_, templateColor(darkTheme_));
}

// ---- find ----

void HexWindow::on_findButton_clicked() {
  if (!searchDialog_) {
    searchDialog_ = new HexSearch(this);
    searchDialog_->setWindowModality(Qt::WindowModal);
  }
  if (searchDialog_->exec() == QDialog::Accepted) startFind(0, quint64(dataLength_), false);
}

void HexWindow::on_findNextButton_clicked() {
  lastFound_ = lastFound_ + 1;
  startFind(quint64(lastFound_), quint64(std::max<qint64>(0, dataLength_ - lastFound_)), false);
}

void HexWindow::on_findPrevButton_clicked() {
  startFind(0, quint64(lastFound_), true);
}

void HexWindow::on_clearFindButton_clicked() {
  findHighlight_ = hexView_->removeHighlight(findHighlight_);
  setFindButtons(false);
}

void HexWindow::startFind(quint64 offset, quint64 length, bool backwards) {
  if (!searchDialog_ || findJob_) return;
  auto job = std::make_shared<FindJob>();
  HexFindRequest request;
  const QByteArray pattern = searchDialog_->pattern();
  request.pattern.assign(pattern.constData(), size_t(pattern.size()));
  request.offset = offset;
  request.length = length;
  request.matchCase = searchDialog_->matchCase();
  request.backwards = backwards;
  job->patternLength = pattern.size();
  findJob_ = job;

  progressTimer_ = new QTimer(this);
  connect(progressTimer_, &QTimer::timeout, this, &HexWindow::progressTimer);
  progressTimer_->start(66);
  if (!progressDialog_) {
    progressDialog_ = new QProgressDialog(this);
    progressDialog_->setObjectName(QStringLiteral("findProgressDialog"));
    progressDialog_->setWindowModality(Qt::WindowModal);
    progressDialog_->setAutoClose(false);
    progressDialog_->setAutoReset(false);
    progressDialog_->setMinimumDuration(0);
    progressDialog_->setRange(0, INT_MAX);
    connect(progressDialog_, &QProgressDialog::canceled, this, &HexWindow::progressCanceled);
  }
  progressDialog_->setLabelText(tr("Finding..."));
  progressDialog_->setValue(0);
  progressDialog_->show();

  // The search reads a stream of its own (one find runs at a time): neither the view's
  // reader nor the window shares a read position with it.
  std::shared_ptr<NV::ByteStream> stream = findStream_;
  QThreadPool::globalInstance()->start([job, stream, request] {
    uint64_t found = 0;
    job->outcome = stream ? hexFind(*stream, request, &job->cancel, &job->progress, &found)
                          : HexFindOutcome::ReadFailed;
    job->offset = found;
    job->done = true;
  });
}

void HexWindow::progressCanceled() {
  if (findJob_) findJob_->cancel = true;
}

void HexWindow::progressTimer() {
  if (!findJob_) return;
  if (findJob_->done) {
    findFinished();
    return;
  }
  if (findJob_->cancel) return;
  const double progress = findJob_->progress;
  progressDialog_->setLabelText(tr("Finding (%1%)...").arg(progress * 100, 0, 'f', 3));
  progressDialog_->setValue(int(progress * INT_MAX));
}

void HexWindow::findFinished() {
  std::shared_ptr<FindJob> job = std::move(findJob_);
  delete progressTimer_;
  progressTimer_ = nullptr;
  progressDialog_->hide();
  if (job->outcome == HexFindOutcome::Found && !job->cancel) {
    lastFound_ = qint64(job->offset);
    findHighlight_ = hexView_->removeHighlight(findHighlight_);
    findRange_ = ByteRange(lastFound_, job->patternLength);
    findHighlight_ = hexView_->addHighlight(findRange_, findColor(darkTheme_));
    hexView_->scrollToOffset(lastFound_);
    setFindButtons(true);
    return;
  }
  if (job->cancel) return;
  auto* box = new QMessageBox(QMessageBox::Information, windowTitle(), tr("No results found."),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("noResultsBox"));
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

namespace {

// Makes three open streams over an engine source now, while the engine is at hand: the
// window never calls the engine again, and the find's stream stays its own.
HexWindow::StreamOpener preparedStreams(const std::function<std::shared_ptr<NV::ByteStream>()>& make) {
  auto streams = std::make_shared<std::vector<std::shared_ptr<NV::ByteStream>>>();
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<NV::ByteStream> s = make();
    if (s && !s->isOpen() && !s->open(NV::ByteStream::kModeRead)) s = nullptr;
    streams->push_back(s);
  }
  auto next = std::make_shared<std::atomic<int>>(0);
  return [streams, next]() -> std::shared_ptr<NV::ByteStream> {
    const int i = (*next)++;
    return i < int(streams->size()) ? (*streams)[size_t(i)] : nullptr;
  };
}

} // namespace

void installHexWindows() {
  WindowPorts& ports = windowPorts();
  ports.hexFile = [](QWidget* parent, const QString& path) -> QWidget* {
    return new HexWindow(parent, path);
  };
  ports.hexMedium = [](QWidget* parent, std::shared_ptr<TL::Engine> engine,
                       std::shared_ptr<TL::Disk> disk) -> QWidget* {
    if (!engine || !disk) return nullptr;
    const QString title = HexWindow::tr("\"%1\" Hex Viewer").arg(QString::fromStdString(disk->shortName()));
    return new HexWindow(parent, title, preparedStreams([&] { return engine->CreateDiskStrm(*disk); }));
  };
  ports.hexNode = [](QWidget* parent, std::shared_ptr<TL::Engine> engine,
                     std::shared_ptr<TL::Node> node) -> QWidget* {
    if (!engine || !node) return nullptr;
    const QString title = HexWindow::tr("\"%1\" Hex Viewer").arg(QString::fromStdString(node->name()));
    return new HexWindow(parent, title, preparedStreams([&] { return engine->CreateNodeStrm(*node, 0); }));
  };
}
