#pragma once
// Installs the drive windows into the application's window ports: the drive parameters
// dialog, the allocation-block layout window and the drive-failure window. Ports that are
// already set (a test's own) are left alone.
void installDriveDialogs();

// Fills the secure erase, sector numbering, virtual RAID and assign-drive ports left empty.
void installDriveToolDialogs();
