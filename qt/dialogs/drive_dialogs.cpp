/*
 * Fills the empty slots of the shared WindowPorts with functions that build the real drive windows
 * when called. Each slot is tested first, so installing twice changes nothing. Modal dialogs live
 * on the stack for one execModal call and give back only their result, while the other windows are
 * created without a parent and handed to the caller.
 */
#include "qt/dialogs/drive_dialogs.h"

#include "qt/dialogs/allocation_block_dialog.h"
#include "qt/dialogs/assign_drive_dialog.h"
#include "qt/dialogs/drive_failure.h"
#include "qt/dialogs/drive_params.h"
#include "qt/dialogs/erase_drive.h"
#include "qt/dialogs/number_blocks.h"
#include "qt/dialogs/raid_config_dialog.h"
#include "qt/models/media_tree_model.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/window_ports.h"

void installDriveDialogs() {
  WindowPorts& ports = windowPorts();
  if (!ports.driveParameters)
    ports.driveParameters = [](QWidget* parent, std::shared_ptr<TL::Engine> engine, std::shared_ptr<TL::Disk> disk) {
      // The dialog takes over both shared pointers and is destroyed on return; only acceptance is
      // reported as true.
      DriveParams dialog(parent, std::move(engine), std::move(disk));
      dialog.setWindowModality(Qt::WindowModal);
      return execModal(dialog) == QDialog::Accepted;
    };
  if (!ports.allocationBlocks)
    ports.allocationBlocks = [](std::shared_ptr<TL::Engine> engine) -> std::unique_ptr<AllocationBlockView> {
      return std::make_unique<AllocationBlockDialog>(nullptr, std::move(engine));
    };
  if (!ports.driveFailure)
    ports.driveFailure = [](AppController& controller) -> std::unique_ptr<DriveFailureView> {
      // The lambda holds the controller by reference, so the controller must outlive the window.
      // With the window as context object, the connection ends when the window is destroyed.
      auto window = std::make_unique<DriveFailure>(nullptr, &controller);
      // Its notices also become e-mails when the person chose so.
      QObject::connect(window.get(), &DriveFailure::readFailureNotice, window.get(),
                       [&controller](const QString& title, const QString& text, bool first) {
                         // Looked up at each notice, since there may be no notifier.
                         if (CompletionNotifier* notifier = controller.notifications())
                           notifier->readFailure(title, text, first);
                       });
      return window;
    };
}

void installDriveToolDialogs() {
  WindowPorts& ports = windowPorts();
  // A bare pointer to a window without a parent: whoever calls the port has to take care of
  // deleting it.
  if (!ports.eraseDrive) ports.eraseDrive = []() -> QWidget* { return new EraseDrive(nullptr); };
  if (!ports.numberSectors) ports.numberSectors = []() -> QWidget* { return new NumberBlocks(nullptr); };
  if (!ports.raidConfig)
    ports.raidConfig = [](AppController& app, QWidget* parent) {
      RAIDConfigDialog dialog(&app, parent);
      dialog.setWindowModality(Qt::WindowModal);
      return execModal(dialog) == QDialog::Accepted;
    };
  if (!ports.assignDrive)
    ports.assignDrive = [](AppController& app, QWidget* parent) -> std::shared_ptr<TL::Disk> {
      AssignDriveDialog dialog(&app, parent);
      dialog.setWindowModality(Qt::WindowModal);
      if (execModal(dialog) != QDialog::Accepted) return nullptr;
      // The node is read while the dialog still exists, and the shared pointer returned keeps the
      // disk alive afterwards. Accepting without a selected node gives null, just like cancelling.
      MediaTreeNode* node = dialog.selectedNode();
      return node ? node->disk() : nullptr;
    };
}
