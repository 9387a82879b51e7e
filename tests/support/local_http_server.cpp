#include "tests/support/local_http_server.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_support.h"

extern char** environ;

namespace testing_support {

namespace {

// A self-signed certificate naming the address (and localhost), valid for a day.
void makeCertificate(const std::filesystem::path& folder, const std::string& address) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj /CN=" + address + " -addext subjectAltName=IP:" + address + ",DNS:localhost" +
                          " -keyout '" + (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                          "' >/dev/null 2>&1";
  if (runCommand(cmd) != 0) throw std::runtime_error("openssl could not make a certificate");
}

}  // namespace

LocalHttpServer::LocalHttpServer(const std::filesystem::path& folder) : LocalHttpServer(folder, Options{}) {}

LocalHttpServer::LocalHttpServer(const std::filesystem::path& folder, Options options) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  replies_ = "{}";
  writeFile(folder_ / "replies.json", replies_);
  start(std::move(options));
}

void LocalHttpServer::start(Options options) {
  scheme_ = options.tls ? "https" : "http";
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 8; ++attempt) {
    address_ = options.address;
    if (address_.empty()) {
      address_ = options.port == 0 ? "127.0.0.1"
                                   : "127." + std::to_string(random() % 200 + 20) + "." +
                                         std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
    }
    if (options.tls) makeCertificate(folder_, address_);

    std::vector<std::string> args = {"python3",
                                     (sourceDir() / "tests/support/tools/http_test_server.py").string(),
                                     "--bind", address_, "--port", std::to_string(options.port),
                                     "--log", (folder_ / "requests.log").string(),
                                     "--replies", (folder_ / "replies.json").string()};
    if (options.tls) {
      args.insert(args.end(), {"--cert", (folder_ / "cert.pem").string(), "--key", (folder_ / "key.pem").string()});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("python3 could not be started");
    }

    // The first line is "PORT <n>"; a server that could not bind exits instead.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) {
      pid_ = pid;
      port_ = std::stoi(line.substr(5));
      return;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!options.address.empty() || options.port == 0) break;  // nothing to vary
  }
  throw std::runtime_error("the local HTTP server did not start");
}

LocalHttpServer::~LocalHttpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string LocalHttpServer::base() const { return scheme_ + "://" + address_ + ":" + std::to_string(port_); }

void LocalHttpServer::reply(const std::string& path, int status, const std::string& body, int delayMs) {
  auto replies = nlohmann::json::parse(replies_);
  replies[path] = {{"status", status}, {"body", body}, {"delay_ms", delayMs}};
  replies_ = replies.dump();
  // Written beside and renamed over, so the server never reads half a file.
  writeFile(folder_ / "replies.json.new", replies_);
  std::filesystem::rename(folder_ / "replies.json.new", folder_ / "replies.json");
}

std::vector<std::string> LocalHttpServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(folder_ / "requests.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace testing_support
