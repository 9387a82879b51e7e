#include "common/localized_string.h"

#include <atomic>
#include <mutex>

#include <QByteArray>
#include <QCoreApplication>

#include "common/number_formatter.h"

namespace {

// Written once by the start-up sequence, read by the front end's resource lookups and
// child programs; the mutex keeps a late reader from seeing a half-assigned QString.
std::mutex languageMutex;
std::atomic<uint64_t> translatorsInstalled{0};
QString& languageCode()
{
    static QString code;
    return code;
}

} // namespace

NV::ustring NVLocalizedString(const char* text)
{
    if (!text) return NV::ustring();
    // Qt's lookup turns malformed bytes into U+FFFD, so what comes back is always valid
    // UTF-8 and the string construction below cannot throw.
    QString translated = QCoreApplication::translate("LocalizedStrings", text, nullptr, -1);
    QByteArray utf8 = translated.toUtf8();
    return NV::ustring(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString currentLanguage()
{
    std::lock_guard<std::mutex> lock(languageMutex);
    return languageCode();
}

void setCurrentLanguage(const QString& code)
{
    std::lock_guard<std::mutex> lock(languageMutex);
    languageCode() = code;
}

void refreshLocalizedUnitNames()
{
    NV::NumberFormatter::loadUnitNames();
    translatorsInstalled.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t localizedStringsGeneration()
{
    return translatorsInstalled.load(std::memory_order_acquire);
}
