#pragma once
// Promotions: once per start, and only when the person turned them on ("ShowPromotions") and
// a service address is set ("ServiceURL"), the application asks the web service whether
// there is a promotion to show. The fetch helper sends the request and parses the reply
// without root; this process takes back only the checked values of one promotion. A usable
// answer opens a small window with the promotion's
// title, a local page that names its web address (opened in the desktop user's browser only
// when the person follows the link: nothing remote is rendered in this root process) and a
// "Do not show this again" box.
//
// The person's choice always holds: a promotion switched off stays off on every later start,
// whatever the reply says ("force" is not obeyed), and the box is never disabled by a reply.
// Showing, switching off and closing are reported to the usage analytics client, which
// itself sends nothing unless the person turned analytics on.
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "qt/fetch/promotion_reply.h"
#include "qt/shell/app_services.h"

class ChildProcessRun;
class QCheckBox;
namespace NV {
class WebWidget;
}

// The settings entry "NVPromo_" + key: true once the person asked not to see it again.
bool promotionDisabled(const QString& key);
void setPromotionDisabled(const QString& key);

// The form fields of the request (app, os, osvers, version, build, cmc, lang, data). The
// HTTP client percent-encodes every byte but letters, digits and "-_.~" in the body, so a
// "+" of the envelope's Base64 text never reaches the service as a blank.
QMap<QString, QString> promotionRequestFields();

class NVPromotionWidget : public QWidget {
  Q_OBJECT
public:
  explicit NVPromotionWidget(const PromotionInfo& info, QWidget* parent = nullptr);
  QCheckBox* checkBox() const { return checkBox_; }
  NV::WebWidget* page() const { return page_; }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  QString key_;
  NV::WebWidget* page_;
  QCheckBox* checkBox_;
};

class NVPromotionImpl : public QObject {
  Q_OBJECT
public:
  // serviceBase: "scheme://host[:port]"; empty sends nothing.
  explicit NVPromotionImpl(QString serviceBase, QObject* parent = nullptr);
  ~NVPromotionImpl() override;
  void check();
  // Handles the fetch helper's answer (its output, and the runner's result): shows the
  // promotion when it is usable and not switched off.
  void replyFinished(const std::string& output, int result);
  // The window shown by the last reply, while it is open.
  NVPromotionWidget* shown() const { return shown_; }
  void setCaFile(const QString& path) { caFile_ = path; }

signals:
  // A reply was handled; shown tells whether it opened a window.
  void handled(bool shown);

private:
  struct Mailbox;
  QString serviceBase_;
  QString caFile_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<ChildProcessRun> run_;
  QPointer<NVPromotionWidget> shown_;
};

// The promotion service of the application controller.
class NVPromotion : public Promotion {
public:
  // Reads "ShowPromotions" (default false) and "ServiceURL".
  NVPromotion();
  void check(const QString& text) override;
  NVPromotionImpl* impl() const { return impl_.get(); }

private:
  std::unique_ptr<NVPromotionImpl> impl_;
};
