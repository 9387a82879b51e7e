/*
 * Shows a read-only help page on the pattern syntax in a window that doesn't block its parent.
 * Callers go through showFor, which reuses the parent's existing window or creates one, and the
 * constructor fills it from helpText.
 */
#include "qt/dialogs/fm_syntax.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

FMSyntax::FMSyntax(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FMSyntax"));
  resize(483, 433);
  setWindowTitle(tr("File Module Pattern Syntax"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  layout->setContentsMargins(0, 0, 0, 0);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("plainTextEdit"));
  text_->setFrameShape(QFrame::NoFrame);
  text_->setReadOnly(true);
  text_->setPlainText(helpText());
  layout->addWidget(text_);
}

QString FMSyntax::helpText() {
  // The adjoining literals form one string, which is also the key for its translation, so changing
  // a single word detaches the existing translations. Backslashes meant for the reader are
  // doubled: the PNG example appears as 89 "PNG\r\n" 1a a and stands for the eight bytes 89 50 4e
  // 47 0d 0a 1a 0a.
  return tr("The pattern specifies fixed values for specific bytes within the first 2,048 bytes "
            "of the file. If all specified bytes match, then the block is assumed to start a "
            "file of this type. Unspecified bytes are ignored (i.e. are don't care bytes). "
            "Besides byte values themselves, the following \"instructions\" may be used:\n"
            "\n"
            "H\n"
            "A hexadecimal number. It must be between 0 and ff inclusive, and means \"compare "
            "this value to the byte at the current position, and advance to the next "
            "position.\"\n"
            "\n"
            "x\n"
            "A don't care byte. Means \"ignore the byte at the current position and advance to "
            "the next position.\"\n"
            "\n"
            "@H\n"
            "Move to position H from beginning of block. H is a hex number.\n"
            "\n"
            "#H\n"
            "Repeat the next byte H times. H is a hex number\n"
            "\n"
            "\"text\"\n"
            "A series of byte values, as represented by a string. Read as a C string; i.e. "
            "backslash is used to escape characters as in C. For example, a double quote may be "
            "included by doing \\\", \\r represents a carriage return, 0d and \\n a line feed. No "
            "trailing NUL is implied at the end of the string. The characters must be printable "
            "ASCII characters.\n"
            "\n"
            "Examples:\n"
            "\n"
            "JPEG with Exif\n"
            "ff d8 ff e1 @6 \"Exif\"\n"
            "\n"
            "PNG\n"
            "89 \"PNG\\r\\n\" 1a a");
}

FMSyntax* FMSyntax::showFor(QWidget* parent) {
  // Closing the window merely hides it, so a later call finds the same one, still scrolled to
  // where it was. Without a parent there is nothing to search: each call then makes a new window
  // that no parent will delete.
  FMSyntax* window = parent ? parent->findChild<FMSyntax*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  if (!window) window = new FMSyntax(parent);
  window->show();
  window->raise();
  return window;
}
