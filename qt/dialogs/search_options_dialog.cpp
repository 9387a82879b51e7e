/*
 * Lets the user stack up condition rows and turns them into a SearchRequest. The dialog holds a
 * table of factories, one for each condition type; a row offers one combo box entry per factory
 * and replaces its parameters widget when the type changes. On request() the dialog asks each row
 * for its condition, and the row asks its widget for a fresh parameter record. Rows do not add or
 * remove themselves: they emit a signal, and the dialog updates its list, the layout, the minus
 * buttons and its own height together. A small port class at the end offers the dialog to a window
 * as a SearchOptionsView.
 */
#include "qt/dialogs/search_options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "qt/models/small_widgets.h"
#include "qt/shell/child_programs.h"

namespace {

// Serves both as "no upper limit" and as the value at which a size too large for int64 is held.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// The zero margins let the fields sit flush in a row, which brings its own layout.
QHBoxLayout* fieldsLayout(QWidget* widget) {
  auto* layout = new QHBoxLayout(widget);
  layout->setObjectName(QStringLiteral("horizontalLayout"));
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

// Callers read the current index as a code, so the order of entries carries meaning. The first
// entry is selected from the start.
QComboBox* comboBox(QWidget* parent, const char* name, const QStringList& entries) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->addItems(entries);
  return box;
}

// The row buttons' 8 by 8 minus and plus signs in one colour.
QPixmap signPixmap(bool plus, const QColor& colour) {
  QPixmap pixmap(8, 8);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.fillRect(0, 3, 8, 2, colour);
  if (plus) painter.fillRect(3, 0, 2, 8, colour);
  return pixmap;
}

// The icon size equals the pixmap size, so the 8 by 8 sign is not scaled. The pressed pixmap has
// the same shape in another colour.
NVImagePushButton* signButton(QWidget* parent, bool plus) {
  auto* button = new NVImagePushButton(parent);
  const QPixmap pixmap = signPixmap(plus, QColor(64, 64, 64));
  button->setIcon(QIcon(pixmap));
  button->setIconSize(pixmap.size());
  button->setPressedPixmap(signPixmap(plus, QColor(9, 105, 217, 255)));
  return button;
}

}  // namespace

// ---- Parameters widgets ----

SearchTextParams::SearchTextParams(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SearchTextParams"));
  resize(287, 27);
  QHBoxLayout* layout = fieldsLayout(this);
  rules = comboBox(this, "nameRulesComboBox",
                   {tr("contains"), tr("does not contain"), tr("is equal to"), tr("starts with"), tr("ends with")});
  text = new QLineEdit(this);
  text->setObjectName(QStringLiteral("searchLineEdit"));
  layout->addWidget(rules);
  layout->addWidget(text);
}

// The text goes out as typed, neither trimmed nor tested for being empty, and matching is always
// requested without regard to case.
std::shared_ptr<SearchConditionParameters> SearchTextParams::parameters() const {
  auto p = std::make_shared<SearchConditionTextParameters>();
  p->text = norvale::u8string(text->text().toUtf8().toStdString());
  p->rule = rules->currentIndex();  // the entries are in the rules' order
  p->matchCase = false;
  return p;
}

SearchExtensionParams::SearchExtensionParams(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SearchExtensionParams"));
  resize(143, 21);
  QHBoxLayout* layout = fieldsLayout(this);
  auto* is = new QLabel(tr("is"), this);
  is->setObjectName(QStringLiteral("label"));
  extension = new QLineEdit(this);
  extension->setObjectName(QStringLiteral("lineEdit"));
  layout->addWidget(is);
  layout->addWidget(extension);
}

// The extension is passed on as typed: ".jpg" keeps its dot here.
std::shared_ptr<SearchConditionParameters> SearchExtensionParams::parameters() const {
  auto p = std::make_shared<SearchConditionExtensionParameters>();
  p->extension = norvale::u8string(extension->text().toUtf8().toStdString());
  return p;
}

SearchSizeParams::SearchSizeParams(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SearchSizeParams"));
  resize(369, 27);
  QHBoxLayout* layout = fieldsLayout(this);
  operation = comboBox(this, "operatorComboBox", {tr("is greater than"), tr("is less than")});
  size = new QLineEdit(this);
  size->setObjectName(QStringLiteral("sizeLineEdit"));
  // Setting only the bottom leaves the top at the largest int, 2147483647. An empty field is still
  // possible, and parameters() reads it as 0. The line edit is the validator's parent and deletes
  // it.
  auto* validator = new QIntValidator(size);
  validator->setBottom(0);
  size->setValidator(validator);
  unit = comboBox(this, "unitComboBox", {tr("bytes"), tr("KB"), tr("MB"), tr("GB"), tr("TB")});
  layout->addWidget(operation);
  layout->addWidget(size);
  layout->addWidget(unit);
}

// The strict comparison is worked into the numbers. With 5 KB the count is 5120: "is greater than"
// gives 5121 up to kLargest, and "is less than" gives 0 up to 5119.
void searchSizeBounds(int64_t value, int unit, int operation, int64_t* minimum, int64_t* maximum) {
  // v × 1024^unit; a count past the largest int64 (2147483647 TB is 2^71 bytes) is held there
  // instead of wrapping into a negative bound.
  int64_t count = value < 0 ? 0 : value;
  // The test comes before the shift, as a count above kLargest / 1024 would overflow in it. For
  // 2147483647 TB three shifts give about 2^61, and the fourth step finds that too large and holds
  // the count at kLargest.
  for (int i = 0; i < unit && count != kLargest; ++i) count = count > (kLargest >> 10) ? kLargest : count << 10;
  // Adding 1 to kLargest would overflow, so a held count is used as it is. An operation other than
  // 0 is handled as "is less than".
  if (operation == 0) {
    *minimum = count == kLargest ? kLargest : count + 1;
    *maximum = kLargest;
  } else {
    *minimum = 0;
    *maximum = count - 1 < 0 ? 0 : count - 1;
  }
}

// Text that does not parse, such as an empty field, counts as 0; with "is greater than" and bytes
// this gives a minimum of 1.
std::shared_ptr<SearchConditionParameters> SearchSizeParams::parameters() const {
  bool ok = false;
  const qlonglong value = size->text().toLongLong(&ok, 10);
  auto p = std::make_shared<SearchConditionSizeParameters>();
  searchSizeBounds(ok ? value : 0, unit->currentIndex(), operation->currentIndex(), &p->minimum, &p->maximum);
  return p;
}

SearchDateParams::SearchDateParams(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SearchDateParams"));
  resize(302, 30);
  QHBoxLayout* layout = fieldsLayout(this);
  operation = comboBox(this, "comboBox", {tr("is exactly"), tr("is on or after"), tr("is on or before")});
  date = new QDateEdit(QDate::currentDate(), this);
  date->setObjectName(QStringLiteral("dateEdit"));
  date->setCalendarPopup(true);
  date->setDisplayFormat(tr("MMMM d, yyyy"));
  layout->addWidget(operation);
  layout->addWidget(date);
}

// Takes midnight at the start of the day and midnight of the next day, both in local time, as
// seconds since the epoch. In a UTC zone the epoch day itself gives t = 0 and t1 = 86400.
void searchDateBounds(const QDate& day, int operation, int64_t* minimum, int64_t* maximum) {
  const QDateTime start(day, QTime(0, 0), Qt::LocalTime);
  const int64_t t = start.toMSecsSinceEpoch() / 1000;
  // Adding a calendar day instead of 86400 seconds keeps the bound at midnight when a clock change
  // makes the day 23 or 25 hours long.
  const int64_t t1 = start.addDays(1).toMSecsSinceEpoch() / 1000;
  // "is on or after" has no upper limit and "is on or before" starts at the epoch; the default
  // branch serves "is exactly".
  switch (operation) {
    case 1:
      *minimum = t;
      *maximum = kLargest;
      break;
    case 2:
      *minimum = 0;
      *maximum = t1;
      break;
    default:
      *minimum = t;
      *maximum = t1;
      break;
  }
}

std::shared_ptr<SearchConditionParameters> SearchDateParams::parameters() const {
  auto p = std::make_shared<SearchConditionDateParameters>();
  searchDateBounds(date->date(), operation->currentIndex(), &p->minimum, &p->maximum);
  return p;
}

// ---- Rows ----

SearchConditionRowWidget::SearchConditionRowWidget(const std::vector<SearchParamsFactory>& factories, QWidget* parent)
    : QWidget(parent), factories_(factories) {
  // factories_ is a reference to the caller's vector, so that vector must outlive the row's use of
  // it and keep its order: an index in the type combo box is also an index into it.
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  types_ = new QComboBox(this);
  // An unknown type still gets an entry, if a blank one, so that combo box positions and factory
  // positions stay in step.
  for (const SearchParamsFactory& factory : factories_) {
    switch (factory.type) {
      case kSearchName: types_->addItem(tr("Name")); break;
      case kSearchExtension: types_->addItem(tr("Extension")); break;
      case kSearchSize: types_->addItem(tr("Size")); break;
      case kSearchDateModified: types_->addItem(tr("Date Modified")); break;
      default: types_->addItem(QString()); break;
    }
  }
  auto* buttons = new QWidget(this);
  auto* buttonsLayout = new QHBoxLayout(buttons);
  buttonsLayout->setContentsMargins(0, 0, 0, 0);
  buttonsLayout->setSpacing(0);
  minus_ = signButton(buttons, false);
  plus_ = signButton(buttons, true);
  // A row cannot tell whether it is the only one, so it starts without removal; the dialog
  // switches the button through setRemoveEnabled.
  minus_->setEnabled(false);
  buttonsLayout->addWidget(minus_);
  buttonsLayout->addSpacing(6);
  buttonsLayout->addWidget(plus_);
  layout_->addWidget(types_);
  layout_->addWidget(buttons);
  // The combo box already stands at its first entry, and the signal is connected only below, so
  // the first parameters widget is built here, once. The type box and the buttons are in the
  // layout by now, which puts position 1 between them.
  updateParametersWidget();
  connect(minus_, &QAbstractButton::clicked, this, &SearchConditionRowWidget::removeButtonClicked);
  connect(plus_, &QAbstractButton::clicked, this, &SearchConditionRowWidget::addButtonClicked);
  connect(types_, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SearchConditionRowWidget::typesComboBoxCurrentIndexChanged);
}

// The type sent is the position in factories_, not the factory's own type field, so reordering the
// factories changes the numbers in the request.
SearchCondition SearchConditionRowWidget::condition() const {
  SearchCondition condition;
  condition.type = types_->currentIndex();
  // SearchParamsWidget is not a QObject and is unrelated to QWidget, so only a dynamic_cast gets
  // from one to the other. Without a parameters widget the cast yields null and the condition
  // keeps its default parameters.
  if (const auto* params = dynamic_cast<const SearchParamsWidget*>(parameters_)) condition.parameters = params->parameters();
  return condition;
}

// A change of index emits the signal that rebuilds the parameters widget before this returns;
// setting the current index again rebuilds nothing.
void SearchConditionRowWidget::setType(int index) { types_->setCurrentIndex(index); }

void SearchConditionRowWidget::setRemoveEnabled(bool enabled) { minus_->setEnabled(enabled); }

// Passes the row itself so that the dialog can find it in its list. Nothing may follow the emit
// that relies on the row still being in the dialog.
void SearchConditionRowWidget::removeButtonClicked() { emit remove(this); }

void SearchConditionRowWidget::addButtonClicked() { emit add(); }

void SearchConditionRowWidget::typesComboBoxCurrentIndexChanged() { updateParametersWidget(); }

// Values typed for the old type are lost, as the new widget starts with its defaults. Deleting the
// old widget at once is possible because the call comes from the type combo box or the
// constructor, not from a signal of the widget being deleted.
void SearchConditionRowWidget::updateParametersWidget() {
  if (parameters_) {
    layout_->removeWidget(parameters_);
    delete parameters_;
    parameters_ = nullptr;
  }
  const int index = types_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= factories_.size()) return;  // the combo offers no other
  parameters_ = factories_[static_cast<size_t>(index)].create(this);
  // Position 1 lies between the type box and the buttons, and the stretch of 1 gives the fields
  // the row's free width.
  layout_->insertWidget(1, parameters_, 1);
}

// ---- Dialog ----

SearchOptionsDialog::SearchOptionsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("SearchOptionsDialog"));
  setWindowTitle(tr("Search"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(600, 299);
  // Equal minimum and maximum widths fix the width at 600, and refit_ later reads it back through
  // minimumWidth(). The height stays open until refit_ sets it.
  setMinimumSize(600, 0);
  setMaximumSize(600, QWIDGETSIZE_MAX);
  // Must be filled before the first row is built, since rows keep a reference to it. Its order is
  // the order of entries in each row's type box, and its first entry is what a new row shows.
  factories_ = {
      {kSearchName, [](QWidget* p) -> QWidget* { return new SearchTextParams(p); }},
      {kSearchExtension, [](QWidget* p) -> QWidget* { return new SearchExtensionParams(p); }},
      {kSearchSize, [](QWidget* p) -> QWidget* { return new SearchSizeParams(p); }},
      {kSearchDateModified, [](QWidget* p) -> QWidget* { return new SearchDateParams(p); }},
  };

  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* match = new QHBoxLayout;
  match->setObjectName(QStringLiteral("horizontalLayout_2"));
  auto* matchLabel = new QLabel(tr("Match"), this);
  matchLabel->setObjectName(QStringLiteral("label_3"));
  allAny_ = comboBox(this, "allAnyComboBox", {tr("all"), tr("any")});
  auto* ofLabel = new QLabel(tr("of the following conditions:"), this);
  ofLabel->setObjectName(QStringLiteral("label_2"));
  match->addWidget(matchLabel);
  match->addWidget(allAny_);
  match->addWidget(ofLabel, 1);
  layout->addLayout(match);
  conditions_ = new QVBoxLayout;
  conditions_->setObjectName(QStringLiteral("conditionsLayout"));
  conditions_->setSpacing(0);
  layout->addLayout(conditions_, 1);
  folderOnly_ = new QCheckBox(tr("Search selected folder only"), this);
  folderOnly_->setObjectName(QStringLiteral("searchFolderCheckBox"));
  layout->addWidget(folderOnly_);
  auto* buttons = new QDialogButtonBox(Qt::Horizontal, this);
  buttons->setObjectName(QStringLiteral("buttonBox"));
  // The accept role is what makes this custom button emit accepted, as a standard OK button would.
  buttons->addButton(tr("Search"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Cancel);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // One height for every row, whatever type it shows.
  for (size_t i = 0; i < factories_.size(); ++i) {
    // The probe is a temporary row that is never shown; it takes on each type in turn to measure
    // it. The largest height has to be known before rowWidgetAdd, which fixes each row to it, so
    // changing a row's type later does not alter the window's height.
    SearchConditionRowWidget probe(factories_);
    probe.setType(static_cast<int>(i));
    rowHeight_ = std::max(rowHeight_, probe.sizeHint().height());
  }
  rowWidgetAdd();
  // The row knows its fields only as a QWidget, so the line edit is looked for among the items of
  // its layout. A new row shows the name condition, so the user can type the search text straight
  // away.
  if (QWidget* params = rows_.front()->parametersWidget())
    for (int i = 0; params->layout() && i < params->layout()->count(); ++i)
      if (auto* edit = qobject_cast<QLineEdit*>(params->layout()->itemAt(i)->widget())) edit->setFocus();
  refit_();
}

SearchRequest SearchOptionsDialog::request() const {
  SearchRequest request;
  // The scope is left at -1 for the opener to fill in.
  request.scope = -1;
  request.scopeIsNode = false;
  request.matchAll = allAny_->currentIndex() == 0;
  // Conditions follow the rows from top to bottom, because rowWidgetAdd appends to rows_ and to
  // the layout alike.
  for (const SearchConditionRowWidget* row : rows_) request.conditions.push_back(row->condition());
  return request;
}

bool SearchOptionsDialog::searchSelectedFolderOnly() const { return folderOnly_->isChecked(); }

// Disabling the box does not clear its check mark, so searchSelectedFolderOnly() goes on reporting
// it.
void SearchOptionsDialog::setSearchSelectedFolderEnabled(bool enabled) { folderOnly_->setEnabled(enabled); }

// The add signal does not say which row sent it, so a new row goes to the bottom whichever plus
// was clicked. The dialog is the row's parent and owns it; rows_ holds plain pointers.
void SearchOptionsDialog::rowWidgetAdd() {
  auto* row = new SearchConditionRowWidget(factories_, this);
  row->setFixedHeight(rowHeight_);
  connect(row, &SearchConditionRowWidget::remove, this, &SearchOptionsDialog::rowWidgetRemove);
  connect(row, &SearchConditionRowWidget::add, this, &SearchOptionsDialog::rowWidgetAdd);
  conditions_->addWidget(row);
  rows_.push_back(row);
  updateRemoveButtons_();
  refit_();
}

void SearchOptionsDialog::rowWidgetRemove(SearchConditionRowWidget* row) {
  const auto it = std::find(rows_.begin(), rows_.end(), row);
  if (it == rows_.end() || rows_.size() == 1) return;  // there is always one row
  // Taken out of the list first, so that the button update below counts only the rows that remain.
  rows_.erase(it);
  // Leaving the layout does not hide a widget: the row is still a child of the dialog and would
  // stay visible until it is deleted, hence the hide() below.
  conditions_->removeWidget(row);
  // The row sent the signal from its own button: it goes once that call has returned.
  row->hide();
  row->deleteLater();
  updateRemoveButtons_();
  refit_();
}

// Has to run after every change to rows_: going from one row to two enables both minus buttons,
// and going back to one disables the last.
void SearchOptionsDialog::updateRemoveButtons_() {
  for (SearchConditionRowWidget* row : rows_) row->setRemoveEnabled(rows_.size() > 1);
}

// Replaces the fixed size of the previous call, so the window grows or shrinks with the number of
// rows while the user cannot resize it. Rows have no spacing between them, so each one adds just
// rowHeight_ to the height wanted.
void SearchOptionsDialog::refit_() {
  adjustSize();
  setFixedSize(minimumWidth(), sizeHint().height());
}

// ---- As a window's port ----

namespace {

// Forwards each call to one dialog that lives as long as the window, so a second run() shows the
// rows and values of the first.
class SearchOptionsPort : public SearchOptionsView {
public:
  explicit SearchOptionsPort(QWidget* parent) : dialog_(new SearchOptionsDialog(parent)) {
    dialog_->setWindowModality(Qt::WindowModal);
  }
  // The dialog is a Qt child of the window and goes with it.
  void setSearchSelectedFolderEnabled(bool enabled) override { dialog_->setSearchSelectedFolderEnabled(enabled); }
  // False means that the dialog was cancelled or closed. The rows keep their edits even then, so
  // request() describes what is on screen and not the last accepted search.
  bool run() override { return execModal(*dialog_) == QDialog::Accepted; }
  SearchRequest request() const override { return dialog_->request(); }
  bool searchSelectedFolderOnly() const override { return dialog_->searchSelectedFolderOnly(); }

private:
  // Not owned: the parent window deletes the dialog, so the port must not be used after that
  // window is gone.
  SearchOptionsDialog* dialog_;
};

}  // namespace

// The dialog is built here at once but stays hidden until run().
std::unique_ptr<SearchOptionsView> makeSearchOptionsView(QWidget* parent) {
  return std::make_unique<SearchOptionsPort>(parent);
}
