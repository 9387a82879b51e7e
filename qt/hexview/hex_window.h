#pragma once
// HexWindow: the non-modal window that shows the raw bytes of one source (a file, a drive,
// a found file) in an NVQHexView, with go-to, a background find, binary templates applied
// at the cursor (the last double-clicked byte) with their result tree, a data inspector for
// 1 to 8 selected bytes and a copy of the selection as hexadecimal text. It only reads.
//
// The source comes as an opener that gives a new, open stream on each of its first three
// calls: the view's reader, the find and the window itself each read through a stream of
// their own, because a stream has one read position and no lock. The window's own stream is
// shared by the copy (GUI thread) and the template runs (a pool thread), one read at a time
// under a lock.
//
// Templates are loaded and applied on pool threads: a hostile user template costs its run's
// own bound of time there while the window goes on answering. The built-in templates are
// listed as soon as they are loaded, the user's as they follow. A newer request supersedes
// an older one (its result is dropped), runs of one window follow one another, so no
// template's Lua state runs on two threads, and a window closed meanwhile abandons its
// templates: a load or run going on ends at its next check and its result is dropped.
// What the window shows of a template's texts is cut (TemplateModel::shownText).
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qt/hexview/hex_view.h"

namespace NV {
class BinaryTemplate;
class ByteStream;
}
class DeselectableTreeView;
class HexGoToOffset;
class HexSearch;
class QComboBox;
class QLabel;
class QProgressDialog;
class QPushButton;
class QStandardItemModel;
class QTimer;
class TemplateModel;

class HexWindow : public QDialog {
  Q_OBJECT
public:
  using StreamOpener = std::function<std::shared_ptr<NV::ByteStream>()>;

  // A file by path; a file that cannot be opened shows an empty view.
  HexWindow(QWidget* parent, const QString& path);
  // Any source: the title names it, the opener gives a new open stream (or null) per call.
  HexWindow(QWidget* parent, const QString& title, StreamOpener opener);
  ~HexWindow() override;

  // The largest selection "Copy as Hex" reads.
  static constexpr qint64 kMaxCopyBytes = qint64(1) << 20;
  // The most of a template's name the template list shows.
  static constexpr int kMaxListedChars = 60;

  NVQHexView* hexView() const { return hexView_; }
  qint64 cursor() const { return cursor_; }
  // Where the template folder of the user is (the "Templates" folder of the application's
  // data location).
  static QString userTemplateFolder();
  // True while a template load or run this window asked for has not come back yet.
  bool templatesLoading() const { return loadsPending_ > 0; }
  bool templateRunning() const { return templateRunning_; }

public slots:
  void loadTemplates();
  void applyTemplate();

private slots:
  void on_hexView_selectionChanged();
  void on_hexView_doubleClickedByte(qint64 byte);
  void on_hexView_showContextMenu(QPoint pos);
  void on_hexGoToOffsetButton_clicked();
  void on_templatesComboBox_activated();
  void treeViewSelectionChanged();
  void on_findButton_clicked();
  void on_findNextButton_clicked();
  void on_findPrevButton_clicked();
  void on_clearFindButton_clicked();
  void progressCanceled();
  void progressTimer();
  void on_dataInspectorComboBox_activated();
  void on_refreshButton_clicked();

protected:
  void changeEvent(QEvent* event) override;

private:
  struct FindJob;
  struct TemplateRuns;
  struct LoadedTemplate;
  struct TemplateResult;
  void setupView();
  void bindStream();
  void applyPalette();
  void updateInspector();
  void copySelection();
  void startFind(quint64 offset, quint64 length, bool backwards);
  void findFinished();
  void setFindButtons(bool enabled);
  void templatesLoaded(quint64 request, const std::vector<LoadedTemplate>& loaded, bool userFolder);
  void templateFinished(TemplateResult& result);
  void clearTemplateTree();

  StreamOpener opener_;
  std::shared_ptr<NV::ByteStream> sideStream_;  // the copy's and the template runs', under templateRuns_'s lock
  std::shared_ptr<NV::ByteStream> findStream_;  // the find's, used by one find at a time
  NVQHexView* hexView_ = nullptr;
  DeselectableTreeView* treeView_ = nullptr;
  QComboBox* templatesComboBox_ = nullptr;
  QLabel* templateErrorsLabel_ = nullptr;  // shown while templates were refused
  QComboBox* dataInspectorComboBox_ = nullptr;
  QLabel* dataInspectorLabel_ = nullptr;
  QLabel* hexSelectionLabel_ = nullptr;
  QPushButton* findPrevButton_ = nullptr;
  QPushButton* findNextButton_ = nullptr;
  QPushButton* clearFindButton_ = nullptr;
  TemplateModel* model_ = nullptr;
  QStandardItemModel* runningModel_ = nullptr;  // the one row shown while a template runs
  std::unordered_map<std::string, std::shared_ptr<NV::BinaryTemplate>> templates_;
  std::shared_ptr<TemplateRuns> templateRuns_;
  quint64 templateRequest_ = 0;  // the newest apply asked for; older results are dropped
  bool templateRunning_ = false;
  std::shared_ptr<std::atomic<quint64>> loadRequest_;  // the newest load; older ones stop
  int loadsPending_ = 0;
  std::shared_ptr<std::atomic<bool>> closing_;  // set as the window goes: its templates are abandoned
  QString rememberedTemplate_;  // the choice a load puts back (taken when its built-in templates come)
  bool reselected_ = false;     // whether this load has put it back
  QStringList refused_;         // the templates this load refused, with their errors
  bool userTemplatesFollow_ = false;  // the user's folder holds templates this load is loading
  qint64 cursor_ = 0;
  int templateHighlight_ = -1;
  ByteRange templateRange_;
  HexGoToOffset* goToDialog_ = nullptr;
  HexSearch* searchDialog_ = nullptr;
  int findHighlight_ = -1;
  ByteRange findRange_;
  std::shared_ptr<FindJob> findJob_;
  QProgressDialog* progressDialog_ = nullptr;
  QTimer* progressTimer_ = nullptr;
  qint64 lastFound_ = 0;
  qint64 dataLength_ = 0;
  bool darkTheme_ = false;
};

// Fills the window ports of the hex windows: a file, a drive of the media list, a found file.
void installHexWindows();
