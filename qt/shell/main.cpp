// The program's entry: the controller runs start-up, the event loop and shutdown. The
// arguments only reach QApplication; the program reads no option of its own.
#include <cstdio>
#include <cstdlib>

#include "qt/diagnostics/tests_window.h"
#include "qt/dialogs/drive_dialogs.h"
#include "qt/expert/expert_window.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/hexview/hex_window.h"
#include "qt/promo/promo_services.h"
#include "qt/prefs/prefs_dialog.h"
#include "qt/reporting/completion_notifications.h"
#include "qt/reporting/send_email.h"
#include "qt/reporting/reporting_install.h"
#include "qt/shell/app_controller.h"

namespace {

// The preferences' test e-mail goes through the sender of the completion e-mails, with the
// same address, service and throttle.
class NotificationTestEmail : public TestEmailSender {
public:
  explicit NotificationTestEmail(QObject* parent) : TestEmailSender(parent) {
    notifications_->setParent(this);
    connect(notifications_, &CompletionNotifications::emailSent, this, &TestEmailSender::emailSent);
  }
  QString unavailableText() const override {
    return NV::SendEmail::configured()
               ? QString()
               : tr("No e-mail service is set up in this installation, so no e-mail can be sent.");
  }
  void sendEmail(const QString& title, const QString& body) override {
    if (!notifications_->sendEmail(title, body))
      emit emailSent(tr("No e-mail was sent: an address and the e-mail service must be set, and "
                        "only a few e-mails are sent in a short time."));
  }

private:
  CompletionNotifications* notifications_ = new CompletionNotifications;
};

}  // namespace

int main(int argc, char** argv) {
  // Without a display Qt would abort while making the application object: say so instead.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !(platform && *platform)) {
    std::fprintf(stderr,
                 "Tessaril needs a graphical display, and there is none here (neither DISPLAY nor "
                 "WAYLAND_DISPLAY is set). Start it from the desktop menu or from a terminal of a "
                 "graphical session.\n");
    return 1;
  }
  installExpertWindow();
  installGuidedWindow();
  installHexWindows();
  installDiagnosticWindows();
  installDriveDialogs();
  installUpdateAndPromotionServices();
  installPrefsWindows();
  installReporting();
  setTestEmailSenderFactory([](QObject* parent) -> TestEmailSender* { return new NotificationTestEmail(parent); });
  AppController controller(argc, argv);
  return controller.run();
}
