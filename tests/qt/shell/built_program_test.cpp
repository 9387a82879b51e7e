// The program as built carries no address of a service and no service key: every address
// comes from the settings, so a copy nobody configured has nowhere to send anything. The
// bytes of the executable are searched, not the sources, so an address that a library or a
// generated file brings in counts as well.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

fs::path programPath() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "qt" / "tessaril";
}

bool isHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

// The program's text as narrow strings and as the UTF-16 of Qt's string literals (both
// alignments), each UTF-16 text narrowed to one byte a character, other bytes as line breaks.
std::vector<std::string> textsOf(const std::string& bytes) {
  std::vector<std::string> texts{bytes};
  for (size_t align = 0; align < 2; ++align) {
    std::string narrow;
    narrow.reserve(bytes.size() / 2);
    for (size_t i = align; i + 1 < bytes.size(); i += 2) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      narrow += bytes[i + 1] == 0 && c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '\n';
    }
    texts.push_back(std::move(narrow));
  }
  return texts;
}

}  // namespace

TEST(BuiltProgram, NamesNoServiceAddressAndHoldsNoKey) {
  const fs::path program = programPath();
  ASSERT_TRUE(fs::exists(program)) << program;
  const std::string bytes = testing_support::readFile(program);
  ASSERT_GT(bytes.size(), 1u << 20);
  // Every URL with a host: only the documentation links of the libraries linked in (the
  // sanitizers' run-time and Qt's licence text) may appear.
  const std::set<std::string> allowed = {"github.com", "download.qt.io"};
  const std::string commit = build_info_commit();
  for (const std::string& text : textsOf(bytes)) {
    std::set<std::string> hosts;
    for (const std::string scheme : {"http://", "https://"}) {
      for (size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at + 1)) {
        size_t end = at + scheme.size();
        while (end < text.size() && isHostChar(text[end])) ++end;
        const std::string host = text.substr(at + scheme.size(), end - at - scheme.size());
        // A placeholder of a message ("https://host[:port]") names no host that resolves.
        if (host.find('.') != std::string::npos) hosts.insert(host);
      }
    }
    for (const std::string& host : hosts) EXPECT_TRUE(allowed.count(host)) << "a built-in address: " << host;
    // The maker's own domain names the settings' organisation only, never a host to reach.
    EXPECT_EQ(text.find(std::string(".") + build_info_domain()), std::string::npos);

    // A service key has the form of 40 hexadecimal digits standing alone. The build's own
    // commit may appear, and a library's release id beside its version number ("<id> 3.11.2").
    size_t run = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
        ++run;
        continue;
      }
      const bool alone = i - run == 0 || !std::isalnum(static_cast<unsigned char>(text[i - run - 1]));
      const bool releaseId = i + 1 < text.size() && text[i] == ' ' && std::isdigit(static_cast<unsigned char>(text[i + 1]));
      if (run == 40 && alone && !releaseId && (i == text.size() || !std::isalnum(static_cast<unsigned char>(text[i]))))
        EXPECT_EQ(text.substr(i - run, run), commit) << "40 hexadecimal digits at " << i - run;
      run = 0;
    }
  }
  // The search sees the service paths, which the program does hold (as Qt strings or not).
  for (const char* path : {"/api/time/api.php", "/api/send_email.php", "/api/promo/api.php"}) {
    bool found = false;
    for (const std::string& text : textsOf(bytes)) found = found || text.find(path) != std::string::npos;
    EXPECT_TRUE(found) << path;
  }
}

// The desktop entry and the polkit action run the program as root, so both name it where it is
// installed, never inside the build or the checkout, which a normal user may own; its icon
// lies there too.
TEST(BuiltProgram, TheLauncherAndTheActionNameTheInstalledProgram) {
  const fs::path build = programPath().parent_path().parent_path();
  const std::string desktop = testing_support::readFile(build / "qt" / "tessaril.desktop");
  const std::string policy = testing_support::readFile(build / "qt" / "com.norvalesys.tessaril.policy");
  const std::string key = "<annotate key=\"org.freedesktop.policykit.exec.path\">";
  const size_t at = policy.find(key);
  ASSERT_NE(at, std::string::npos) << policy;
  const std::string program = policy.substr(at + key.size(), policy.find('<', at + key.size()) - at - key.size());
  EXPECT_EQ(program, "/opt/tessaril/tessaril");
  EXPECT_NE(desktop.find("\nExec=pkexec " + program + "\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=/opt/tessaril/"), std::string::npos) << desktop;
  for (const fs::path& folder : {build, testing_support::sourceDir()})
    EXPECT_EQ(desktop.find(folder.string()), std::string::npos) << folder << " in\n" << desktop;
}
