#pragma once
// The one lookup through which the engine, the scanners and the library translate their
// user-visible texts with the front end's translators, and the process-wide interface
// language.

#include <cstdint>

#include <QString>

#include "common/u8string.h"

// The translation of a UTF-8 text in the context "LocalizedStrings", as UTF-8; the text
// itself when no installed translator knows it. Safe from any thread once the
// translators are installed (it only reads them).
NV::ustring NVLocalizedString(const char* text);

// The code of the interface language ("en", ...); empty until start-up sets it.
QString currentLanguage();
void setCurrentLanguage(const QString& code);

// Called by the translation set-up after installing the translators: makes the number
// formatter reload its translated unit names, and moves the count below.
void refreshLocalizedUnitNames();

// A count that moves each time the translators are installed anew: whoever keeps texts
// translated earlier (a module's localized folder names) translates them again once it moved.
uint64_t localizedStringsGeneration();
