#include "qt/dialogs/drive_dialogs.h"

#include "qt/dialogs/allocation_block_dialog.h"
#include "qt/dialogs/drive_failure.h"
#include "qt/dialogs/drive_params.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/window_ports.h"

void installDriveDialogs() {
  WindowPorts& ports = windowPorts();
  if (!ports.driveParameters)
    ports.driveParameters = [](QWidget* parent, std::shared_ptr<TL::Engine> engine, std::shared_ptr<TL::Disk> disk) {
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
      return std::make_unique<DriveFailure>(nullptr, &controller);
    };
}
