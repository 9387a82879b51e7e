/*
 * Polls the engine ten times a second while an operation runs and turns each snapshot into bar
 * positions, status texts, a stall spinner and a resume button. ProgressManager::update() does one
 * round: read the progress, follow the pause state, emit progressUpdate, then draw. ProgressDialog
 * lends the manager its widgets once and uses the signal for its elapsed time and End Early
 * button. The pause control is one object for the whole process. The dialog refuses to close while
 * the manager runs, so stopAndClose() stops the manager first.
 */
#include "qt/shell/progress_display.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "backend/engine/scan_driver.h"
#include "common/posix_shims.h"

namespace {

// A ring of twelve bars whose dark bar turns one step every 100 ms.
class StallSpinner : public QWidget {
public:
  explicit StallSpinner(QWidget* parent = nullptr) : QWidget(parent) {
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
      frame_ = (frame_ + 1) % 12;
      QWidget::update();
    });
    timer->start(100);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    const int side = std::min(width(), height());
    if (side <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Draws in a 64-unit square centred on the origin, whatever the widget's size: each bar
    // reaches from radius 32 in to radius 12.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(side / 64.0, side / 64.0);
    painter.rotate(frame_ * 30.0);
    painter.setPen(Qt::NoPen);
    // The shades run clockwise from the black bar: light ones ahead of it, darker ones towards its
    // back, so the turn seems to leave a fading trail. At frame 3 the black bar stands at 90
    // degrees, three o'clock.
    static const int greys[12] = {0, 204, 204, 204, 204, 178, 153, 127, 102, 76, 51, 25};
    for (int grey : greys) {
      painter.setBrush(QColor(grey, grey, grey));
      painter.drawRect(QRectF(-2, -32, 4, 20));
      painter.rotate(30.0);
    }
  }

private:
  int frame_ = 0;
};

}  // namespace

// Built on the first call and returned by reference, so a reason set through one caller is seen by
// the others.
ScanPause& ScanPause::control() {
  static ScanPause pause{scan_pause_state, scan_request_pause, scan_resume, QString()};
  return pause;
}

// A negative fraction means the amount is unknown: the range 0 to 0 makes Qt show a busy bar.
// Values above 1 are cut to a full bar.
void setProgressBarFraction(QProgressBar* bar, double fraction) {
  if (!bar) return;
  if (fraction < 0) {
    bar->setRange(0, 0);
    return;
  }
  // Two steps per pixel: a bar 400 pixels wide gets a maximum of 800, and 0.25 sets it to 200. The
  // floor of 1 keeps a bar of no width from turning into a busy bar.
  const int maximum = std::max(1, bar->width() * 2);
  bar->setRange(0, maximum);
  bar->setValue(static_cast<int>(maximum * std::min(fraction, 1.0)));
}

// ---- ProgressManager ----

ProgressManager::ProgressManager(std::shared_ptr<TL::Engine> engine, QObject* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      monotonic_([] { return NVClockGet(); }),
      wall_([] { return static_cast<int64_t>(std::time(nullptr)); }) {
  // Lets the type travel as an argument through queued signal connections.
  qRegisterMetaType<TL::ProgressInfo>("TL::ProgressInfo");
}

// As a member of the dialog, the manager is destroyed before the dialog's child widgets, so stop()
// still finds the spinner and button alive.
ProgressManager::~ProgressManager() { stop(); }

// The widgets stay the caller's and may each be null; every use checks for that.
void ProgressManager::setSummaryWidgets(QProgressBar* summaryBar, QLabel* statusLabel,
                                        QHBoxLayout* summaryLayout, QProgressBar* detailBar,
                                        QLabel* detailLabel) {
  summaryBar_ = summaryBar;
  statusLabel_ = statusLabel;
  summaryLayout_ = summaryLayout;
  detailBar_ = detailBar;
  detailLabel_ = detailLabel;
}

// The monotonic clock measures elapsed and paused time, the wall clock the stall. Swap them before
// start(), because the start time is only comparable with readings of the same clock.
void ProgressManager::setClocks(std::function<double()> monotonic, std::function<int64_t()> wall) {
  monotonic_ = std::move(monotonic);
  wall_ = std::move(wall);
}

void ProgressManager::start() {
  delete pollTimer_;
  pollTimer_ = new QTimer(this);
  connect(pollTimer_, &QTimer::timeout, this, &ProgressManager::update);
  pollTimer_->start(100);
  startTime_ = monotonic_();
  pausedSeconds_ = 0;
  pausedSince_ = -1;
  // Zero means nothing has been drawn yet, so the first update() sets the bar instead of looking
  // for a stall.
  lastChange_ = 0;
  update();
}

// May be called repeatedly: each pointer is nulled after its delete.
void ProgressManager::stop() {
  delete pollTimer_;
  pollTimer_ = nullptr;
  delete spinner_;
  spinner_ = nullptr;
  delete resumeButton_;
  resumeButton_ = nullptr;
}

// Keeps the paused time and the resume button in step with the scan's pause state, and returns
// whether it is paused. A negative pausedSince_ means no pause is open; a pause from 100 to 130
// adds 30 to pausedSeconds_ when it ends.
bool ProgressManager::followPause_() {
  const ScanPause& pause = ScanPause::control();
  const bool paused = pause.state && pause.state() == kScanPausePaused;
  const double now = monotonic_();
  if (paused && pausedSince_ < 0) pausedSince_ = now;
  if (!paused && pausedSince_ >= 0) {
    pausedSeconds_ += now - pausedSince_;
    pausedSince_ = -1;
    lastChange_ = 0;  // the summary may move again: no stall counted across the pause
  }
  if (paused && !resumeButton_ && summaryLayout_) {
    resumeButton_ = new QPushButton(tr("Resume Scan"));
    resumeButton_->setObjectName(QStringLiteral("resumeScanButton"));
    resumeButton_->setAutoDefault(false);
    connect(resumeButton_, &QPushButton::clicked, this, [] {
      ScanPause& control = ScanPause::control();
      // The reason lives in the shared control and outlasts this run; cleared here, it cannot show
      // up at a later pause that sets none.
      control.reason.clear();
      if (control.resume) control.resume();
    });
    summaryLayout_->addWidget(resumeButton_);
  } else if (!paused && resumeButton_) {
    // The button goes at the first poll that finds the scan running, not in its own click handler,
    // and so also when something else resumed the scan.
    delete resumeButton_;
    resumeButton_ = nullptr;
  }
  return paused;
}

void ProgressManager::update() {
  info_ = engine_ ? engine_->GetProgress() : TL::ProgressInfo{};
  // Comes before the signal, so that a listener asking for elapsedText() gets a time that already
  // accounts for the pause.
  const bool paused = followPause_();
  emit progressUpdate(info_);
  // The block below is skipped during a pause, so a spinner already showing has to be removed
  // here.
  if (paused) {
    delete spinner_;
    spinner_ = nullptr;
  }
  if (summaryBar_ && !paused) {
    // The upper bar stands under the summary text: for a command in phases that text counts
    // the current phase ("block 5 of 20, phase 1 of 3"), and so does the bar.
    const double x = info_.phaseFraction >= 0 ? info_.phaseFraction : info_.summaryFraction;
    const int64_t now = wall_();
    // An unchanged fraction leaves the bar alone and lets the stall time grow. With the default
    // clock of whole seconds, a value last changed at 1000 brings no spinner at 1010 but one at
    // 1011.
    if (lastChange_ != 0 && x == lastFraction_) {
      if (now - lastChange_ > 10 && !spinner_ && summaryLayout_ && statusLabel_) {
        auto* spinner = new StallSpinner;
        const int side = statusLabel_->height();
        spinner->setFixedSize(side, side);
        summaryLayout_->addWidget(spinner);
        spinner_ = spinner;
      }
    } else {
      setProgressBarFraction(summaryBar_, x);
      lastFraction_ = x;
      lastChange_ = now;
      delete spinner_;
      spinner_ = nullptr;
    }
  }
  if (detailBar_) setProgressBarFraction(detailBar_, info_.detailFraction);
  QString status = QString::fromStdString(info_.summaryText);
  if (paused) {
    // Said first, above where the scan stands: the counts stand still and would look hung.
    const QString& reason = ScanPause::control().reason;
    status = (reason.isEmpty() ? tr("Scan paused.") : tr("Scan paused after %1.").arg(reason)) +
             QLatin1Char('\n') + status;
  }
  if (statusLabel_) statusLabel_->setText(status);
  if (detailLabel_) detailLabel_->setText(QString::fromStdString(info_.detailText));
}

// Leaves out finished pauses and the open one, so the text stands still during a pause. Started at
// 100, paused from 130 to 150 and read at 190, it gives 70 seconds, "1:10"; 3725 seconds give
// "1:02:05".
QString ProgressManager::elapsedText() const {
  const double now = monotonic_();
  const double paused = pausedSeconds_ + (pausedSince_ >= 0 ? now - pausedSince_ : 0);
  const long long s = std::max(0LL, std::llround(now - startTime_ - paused));
  char text[64];
  if (s < 60)
    std::snprintf(text, sizeof text, "0:%02lld", s);
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return QString::fromLatin1(text);
}

// ---- ProgressDialog ----

ProgressDialog::ProgressDialog(QWidget* parent, std::shared_ptr<TL::Engine> engine)
    : QDialog(parent), engine_(engine), manager_(engine) {
  setObjectName(QStringLiteral("ProgressDialog"));
  auto* verticalLayout = new QVBoxLayout(this);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  QFont bold = titleLabel_->font();
  bold.setBold(true);
  titleLabel_->setFont(bold);
  verticalLayout->addWidget(titleLabel_);
  verticalLayout->addItem(new QSpacerItem(4, 4, QSizePolicy::Minimum, QSizePolicy::Fixed));
  // Holds the status label; the manager appends its spinner and resume button here while it runs.
  summaryLayout_ = new QHBoxLayout;
  summaryLayout_->setObjectName(QStringLiteral("summaryLayout"));
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  summaryLayout_->addWidget(statusLabel_);
  verticalLayout->addLayout(summaryLayout_);
  summaryProgressBar_ = new QProgressBar(this);
  summaryProgressBar_->setObjectName(QStringLiteral("summaryProgressBar"));
  verticalLayout->addWidget(summaryProgressBar_);
  detailStatusLabel_ = new QLabel(this);
  detailStatusLabel_->setObjectName(QStringLiteral("detailStatusLabel"));
  verticalLayout->addWidget(detailStatusLabel_);
  detailProgressBar_ = new QProgressBar(this);
  detailProgressBar_->setObjectName(QStringLiteral("detailProgressBar"));
  verticalLayout->addWidget(detailProgressBar_);
  for (QProgressBar* bar : {summaryProgressBar_, detailProgressBar_}) {
    bar->setMaximum(1000);
    bar->setValue(0);
    bar->setTextVisible(false);
  }
  auto* horizontalLayout = new QHBoxLayout;
  horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
  elapsedTimeLabel_ = new QLabel(this);
  elapsedTimeLabel_->setObjectName(QStringLiteral("elapsedTimeLabel"));
  horizontalLayout->addWidget(elapsedTimeLabel_);
  horizontalLayout->addItem(new QSpacerItem(40, 5, QSizePolicy::Expanding, QSizePolicy::Minimum));
  endEarlyButton_ = new QPushButton(tr("End Early"), this);
  endEarlyButton_->setObjectName(QStringLiteral("endEarlyButton"));
  // Without this, Enter could press the button, as push buttons in a dialog are auto-default.
  endEarlyButton_->setAutoDefault(false);
  horizontalLayout->addWidget(endEarlyButton_);
  cancelButton_ = new QPushButton(tr("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAutoDefault(false);
  horizontalLayout->addWidget(cancelButton_);
  verticalLayout->addLayout(horizontalLayout);
  // Ties the on_..._clicked slots to the buttons by object name, so it must follow their creation
  // and naming. Renaming a button or its slot alone breaks the link without a compile error.
  QMetaObject::connectSlotsByName(this);

  setWindowFlags((windowFlags() & ~Qt::WindowMaximizeButtonHint & ~Qt::WindowContextHelpButtonHint) |
                 Qt::CustomizeWindowHint);
  // Half the parent's width, but at least 500: a parent of 1200 gives 600, one of 800 gives 500.
  setFixedWidth(parent ? std::max(500, parent->width() / 2) : 500);
  manager_.setSummaryWidgets(summaryProgressBar_, statusLabel_, summaryLayout_, detailProgressBar_,
                             detailStatusLabel_);
  connect(&manager_, &ProgressManager::progressUpdate, this, &ProgressDialog::progressUpdate);
}

void ProgressDialog::setTitle(const QString& title) {
  titleLabel_->setText(title);
  setWindowTitle(title);
}

void ProgressDialog::open() {
  endedEarly_ = false;
  // Shown before the manager starts, because start() sends its first update at once and
  // progressUpdate() turns away updates while the dialog is invisible.
  QDialog::open();
  manager_.start();
}

void ProgressDialog::stopAndClose() {
  // Has to come first: closeEvent() ignores the close as long as the manager is running.
  manager_.stop();
  QWidget::close();
  // Setting the range as well as the value also takes a bar out of its busy state before the next
  // run.
  summaryProgressBar_->setRange(0, 1000);
  summaryProgressBar_->setValue(0);
  detailProgressBar_->setRange(0, 1000);
  detailProgressBar_->setValue(0);
  statusLabel_->clear();
  detailStatusLabel_->clear();
}

void ProgressDialog::on_cancelButton_clicked() {
  if (engine_) engine_->Cancel();
}

void ProgressDialog::on_endEarlyButton_clicked() {
  // EndEarly answers whether a request was already there, not whether this one was taken:
  // the scan ends early whenever the engine allowed the request.
  if (!engine_ || !engine_->CanEndEarly()) return;
  engine_->EndEarly();
  endedEarly_ = true;
}

void ProgressDialog::progressUpdate(const TL::ProgressInfo&) {
  if (!isVisible()) {
    qWarning("Updating progress while invisible!");
    return;
  }
  // Asked again at every update, since the answer can change while the operation runs.
  endEarlyButton_->setEnabled(engine_ && engine_->CanEndEarly());
  elapsedTimeLabel_->setText(tr("Elapsed time: %1").arg(manager_.elapsedText()));
}

void ProgressDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Cancelling is a request: the dialog closes when the operation reports its end.
    on_cancelButton_clicked();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Refuses a close while the manager runs, so the dialog cannot vanish from under an operation
// still at work.
void ProgressDialog::closeEvent(QCloseEvent* event) {
  if (manager_.isRunning())
    event->ignore();
  else
    event->accept();
}

// Applies the same rule to a rejection, which need not come through closeEvent().
void ProgressDialog::reject() {
  if (!manager_.isRunning()) QDialog::reject();
}
