/*
 * Builds support archives: a store makes a private folder and opens a zip in it, and the builder
 * fills that zip with crash files, Info.xml and whatever the contributor adds. The store closes
 * the zip in its destructor, so the builder lets it go before returning the path. From then on the
 * archive belongs to the caller, who ends its life with discardSupportArchive. That function
 * recognises the folder by the name pattern set here, so the two must change together.
 */
#include "qt/reporting/support_report.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <vector>

#include "common/build_info.h"
#include "common/files.h"
#include "common/log.h"
#include "common/platform/linux/file_system.h"

namespace NV {

namespace {

// The name the private folders get: "<product>-support-XXXXXX" (the X's are mkdtemp's).
std::string folderTemplate(const std::string& temp, const std::string& product) {
  return temp + "/" + product + "-support-XXXXXX";
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the name from the running executable, so "/opt/demo/viewer.bin" gives "viewer". A dot in
// first place is kept, as cutting there would leave nothing. When the link can't be read, the
// product name of the build is used.
std::string executableProduct() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string name = n > 0 ? lastComponent(std::string(buffer, static_cast<size_t>(n))) : std::string();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? std::string(build_info_product()) : name;
}

}  // namespace

// A constructor can't return failure, so callers must check isOpen. An empty zipPath means no
// folder was made; a path with a closed zip means the folder exists and still has to be removed.
SupportLogStore::SupportLogStore(const std::string& product, bool isSupportInfo, const std::string& tempFolder) {
  creationTime_ = static_cast<int64_t>(::time(nullptr));
  const std::string temp = tempFolder.empty() ? NV::platform::tempFolder() : tempFolder;
  std::string folder = folderTemplate(temp, product);
  // mkdtemp replaces the X's in place and needs a writable, zero-terminated buffer.
  std::vector<char> writable(folder.begin(), folder.end());
  writable.push_back('\0');
  if (!::mkdtemp(writable.data())) {
    NV::log::log<1>("%s: Can't make a private folder in %s: %s", "NV::SupportLogStore::SupportLogStore", temp.c_str(),
                    std::strerror(errno));
    return;
  }
  folder = writable.data();
  // Set before the zip is opened, so that build can find and remove the folder when opening fails.
  // The time in the name is the one build also writes to Info.xml.
  zipPath_ = folder + "/" + product + "-" + (isSupportInfo ? "SupportInfo" : "CrashReport") + "-" +
             std::to_string(creationTime_) + ".zip";
  if (!zip_.open(zipPath_, /*mustBeNew=*/true))
    NV::log::log<1>("%s: Can't create %s", "NV::SupportLogStore::SupportLogStore", zipPath_.c_str());
}

SupportLogStore::~SupportLogStore() { zip_.close(); }

bool SupportLogStore::addData(const void* bytes, size_t size, const std::string& entryName) {
  std::shared_ptr<NV::Error> error;
  // The size is checked before it is narrowed to 32 bits, where a larger one would wrap. In that
  // case addData isn't called and error stays null, which selects the "entry too large" text.
  if (size > UINT32_MAX || !zip_.addData(bytes, static_cast<uint32_t>(size), entryName, &error)) {
    NV::log::log<1>("%s: Failed to write data: %s", "NV::SupportLogStore::Imp::addData",
                    error ? error->message().bytes().c_str() : "entry too large");
    return false;
  }
  return true;
}

bool SupportLogStore::addFile(const std::string& path, const std::string& entryName) {
  // Checked before the entry is begun: a file that is gone must leave no empty entry behind.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    NV::log::log<1>("%s: Failed to write file: %s (%s)", "NV::SupportLogStore::Imp::addFile", "Can't open file.",
                    path.c_str());
    return false;
  }
  std::shared_ptr<NV::Error> error;
  if (!zip_.addFile(norvale::u8string(path.c_str()), norvale::u8string(entryName.c_str()), &error)) {
    NV::log::log<1>("%s: Failed to write file: %s (%s)", "NV::SupportLogStore::Imp::addFile",
                    error ? error->message().bytes().c_str() : "unknown error", path.c_str());
    return false;
  }
  return true;
}

SupportReportBuilder::SupportReportBuilder() : product_(executableProduct()) {}

void SupportReportBuilder::addCrashFiles(const std::vector<std::string>& paths) {
  // The set drops repeated paths and keeps the rest sorted, so a file added twice is stored once.
  crashFiles_.insert(paths.begin(), paths.end());
}

std::string SupportReportBuilder::infoXml(bool isCrashReport, int64_t date, const std::string& product,
                                          const std::string& comment, const std::string& email) {
  tinyxml2::XMLDocument doc;
  doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
  tinyxml2::XMLElement* info = doc.NewElement("info");
  doc.InsertEndChild(info);
  auto add = [&](const char* name, const std::string& text) {
    // The document owns its elements. SetText takes plain text, and tinyxml2 escapes special
    // characters when printing, so callers must not escape them first.
    tinyxml2::XMLElement* element = doc.NewElement(name);
    element->SetText(text.c_str());
    info->InsertEndChild(element);
  };
  add("isCrashReport", isCrashReport ? "true" : "false");
  if (!comment.empty()) add("comment", comment);
  if (!email.empty()) add("email", email);
  add("date", std::to_string(date));
  add("product", product);
  add("version", build_info_version());
  add("build", build_info_build());
  add("buildID", build_info_commit());
  tinyxml2::XMLPrinter printer(nullptr, /*compact=*/false);
  doc.Print(&printer);
  // CStrSize counts the terminating zero, which must not end up in the archive entry; the test
  // keeps an empty result from going below zero.
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

std::string SupportReportBuilder::build() {
  std::string path;
  {
    // Crash files decide the kind: with none the archive is named "SupportInfo" and isCrashReport
    // is false, with at least one it is "CrashReport" and true. The inner block ends the store's
    // life, and so closes the zip, before the path goes out.
    SupportLogStore store(product_, crashFiles_.empty(), tempFolder_);
    if (!store.isOpen()) {
      path = store.zipPath();
      if (!path.empty()) discardSupportArchive(path);
      return {};
    }
    // The results are not looked at on purpose of the build going on: a crash file that can't be
    // read is logged by the store and the others still go in.
    for (const std::string& file : crashFiles_) store.addFile(file);
    const std::string xml = infoXml(!crashFiles_.empty(), store.creationTime(), product_, comment_, email_);
    store.addData(xml.data(), xml.size(), "Info.xml");
    // Runs while the zip is still open; the contributor must not keep the store reference, which
    // ends with this block.
    if (contributor_) contributor_(store);
    path = store.zipPath();
  }
  return path;
}

void discardSupportArchive(const std::string& zipPath) {
  if (zipPath.empty()) return;
  ::unlink(zipPath.c_str());
  // Only the private folder that a store made: its name ends in "-support-" and mkdtemp's six characters.
  const size_t slash = zipPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = zipPath.substr(0, slash);
  const std::string name = lastComponent(folder);
  // In "/tmp/viewer-support-Ab12Cd" the last 15 characters are "-support-" (9) and mkdtemp's 6; a
  // longer name is required, so some product name must come before them. rmdir removes only an
  // empty folder, so one that holds other files stays.
  if (name.size() > 15 && name.compare(name.size() - 15, 9, "-support-") == 0) ::rmdir(folder.c_str());
}

}  // namespace NV
