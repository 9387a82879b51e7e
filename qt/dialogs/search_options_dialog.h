#pragma once
// The dialog in which the user states what to search for among the found files: "all" or
// "any" of a stack of condition rows (name, extension, size, date modified), and whether to
// search the selected folder only. Its product is a SearchRequest without a scope; the window
// that opened it adds the scope and starts the engine's search. A window keeps its dialog, so
// rows and values stay as the user left them. GUI thread only.
#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "backend/scan_store/search.h"
#include "qt/shell/window_ports.h"

class NVImagePushButton;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QDialogButtonBox;
class QHBoxLayout;
class QLineEdit;
class QVBoxLayout;

// The fields of one condition type.
class SearchParamsWidget {
public:
  virtual ~SearchParamsWidget() = default;
  // A new parameter record from the current fields.
  virtual std::shared_ptr<SearchConditionParameters> parameters() const = 0;
};

class SearchTextParams : public QWidget, public SearchParamsWidget {
  Q_OBJECT
public:
  explicit SearchTextParams(QWidget* parent = nullptr);
  std::shared_ptr<SearchConditionParameters> parameters() const override;
  QComboBox* rules = nullptr;
  QLineEdit* text = nullptr;
};

class SearchExtensionParams : public QWidget, public SearchParamsWidget {
  Q_OBJECT
public:
  explicit SearchExtensionParams(QWidget* parent = nullptr);
  std::shared_ptr<SearchConditionParameters> parameters() const override;
  QLineEdit* extension = nullptr;
};

class SearchSizeParams : public QWidget, public SearchParamsWidget {
  Q_OBJECT
public:
  explicit SearchSizeParams(QWidget* parent = nullptr);
  std::shared_ptr<SearchConditionParameters> parameters() const override;
  QComboBox* operation = nullptr;  // 0 is greater than, 1 is less than
  QLineEdit* size = nullptr;
  QComboBox* unit = nullptr;       // bytes, KB, MB, GB, TB
};

class SearchDateParams : public QWidget, public SearchParamsWidget {
  Q_OBJECT
public:
  explicit SearchDateParams(QWidget* parent = nullptr);
  std::shared_ptr<SearchConditionParameters> parameters() const override;
  QComboBox* operation = nullptr;  // 0 is exactly, 1 is on or after, 2 is on or before
  QDateEdit* date = nullptr;
};

// The byte bounds of a size condition: v × 1024^unit, held at the largest int64 when it
// would not fit; "is greater than" (0) above it, "is less than" (1) below it.
void searchSizeBounds(int64_t value, int unit, int operation, int64_t* minimum, int64_t* maximum);
// The second bounds of a date condition for a calendar day in local time.
void searchDateBounds(const QDate& day, int operation, int64_t* minimum, int64_t* maximum);

struct SearchParamsFactory {
  int type;
  std::function<QWidget*(QWidget* parent)> create;
};

class SearchConditionRowWidget : public QWidget {
  Q_OBJECT
public:
  SearchConditionRowWidget(const std::vector<SearchParamsFactory>& factories, QWidget* parent = nullptr);
  SearchCondition condition() const;
  void setType(int index);
  void setRemoveEnabled(bool enabled);
  QComboBox* typesComboBox() const { return types_; }
  QWidget* parametersWidget() const { return parameters_; }
  NVImagePushButton* removeButton() const { return minus_; }
  NVImagePushButton* addButton() const { return plus_; }

signals:
  void remove(SearchConditionRowWidget* row);
  void add();

public slots:
  void removeButtonClicked();
  void addButtonClicked();
  void typesComboBoxCurrentIndexChanged();
  void updateParametersWidget();

private:
  const std::vector<SearchParamsFactory>& factories_;
  QHBoxLayout* layout_ = nullptr;
  QComboBox* types_ = nullptr;
  QWidget* parameters_ = nullptr;
  NVImagePushButton* minus_ = nullptr;
  NVImagePushButton* plus_ = nullptr;
};

class SearchOptionsDialog : public QDialog {
  Q_OBJECT
public:
  explicit SearchOptionsDialog(QWidget* parent = nullptr);
  SearchRequest request() const;
  bool searchSelectedFolderOnly() const;
  void setSearchSelectedFolderEnabled(bool enabled);

  const std::vector<SearchConditionRowWidget*>& rows() const { return rows_; }
  int rowHeight() const { return rowHeight_; }
  QComboBox* allAnyComboBox() const { return allAny_; }
  QCheckBox* searchFolderCheckBox() const { return folderOnly_; }

public slots:
  void rowWidgetRemove(SearchConditionRowWidget* row);
  void rowWidgetAdd();

private:
  void updateRemoveButtons_();
  void refit_();

  std::vector<SearchParamsFactory> factories_;
  std::vector<SearchConditionRowWidget*> rows_;
  QComboBox* allAny_ = nullptr;
  QVBoxLayout* conditions_ = nullptr;
  QCheckBox* folderOnly_ = nullptr;
  int rowHeight_ = 0;
};

// The dialog as a window's search options port (window-modal over parent).
std::unique_ptr<SearchOptionsView> makeSearchOptionsView(QWidget* parent);
