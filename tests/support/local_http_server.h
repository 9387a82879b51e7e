#pragma once
// A local HTTP(S) server for tests of the online services: Python's http.server
// (tests/support/tools/http_test_server.py) in a child process, listening on a loopback
// address, logging every request it gets. See the script for its routes and the replies
// file a test writes to script answers.
//
//   TempDir dir;
//   LocalHttpServer server(dir.path());                     // plain HTTP, any free port
//   auto tls = LocalHttpServer::Options{.tls = true, .port = 8443};
//   LocalHttpServer secure(dir.path() / "s", tls);          // HTTPS with a self-signed
//                                                           // certificate, server.caFile()
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class LocalHttpServer {
public:
  struct Options {
    bool tls = false;
    // 0: any free port. A fixed port is bound on a loopback address of its own
    // (127.x.y.z, picked at random), so tests running at once do not collide.
    int port = 0;
    // The address to listen on; empty: 127.0.0.1, or a random one for a fixed port.
    std::string address;
  };

  // folder: where the certificate, the log and the replies file live (made when missing).
  explicit LocalHttpServer(const std::filesystem::path& folder);
  LocalHttpServer(const std::filesystem::path& folder, Options options);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:<port>" (https for a TLS server), without a trailing "/".
  std::string base() const;
  std::string url(const std::string& path) const { return base() + path; }
  // The certificate a TLS server presents (self-signed, naming its address).
  std::filesystem::path caFile() const { return folder_ / "cert.pem"; }

  // Scripts the answer of one path (the server re-reads the file on every request).
  void reply(const std::string& path, int status, const std::string& body, int delayMs = 0);

  // The requests received so far, one JSON text each, oldest first.
  std::vector<std::string> requests() const;

private:
  void start(Options options);

  std::filesystem::path folder_;
  std::string address_;
  std::string scheme_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string replies_;  // the replies file's JSON object text
};

}  // namespace testing_support
