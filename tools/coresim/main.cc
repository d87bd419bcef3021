// coresim: a simulated Xray core API server, for development and benchmarks.
//
//   coresim [--listen HOST:PORT] [--vless TAG] [--vmess TAG] [--trojan TAG]
//           [--shadowsocks TAG] [--plain TAG] [--quiet] [--record N]
//           [--show-users] [--traffic BYTES] [--xray-version X]
//
// --xray-version answers as that Xray release (default 1.8.1): "1.8.1",
// "v25.10.15" or "26.7"; it decides the inbound layout that is read and
// the texts and codes of the errors.
// --show-users prints users as they are added and removed; --traffic makes
// every user move BYTES up and BYTES down each second.
//
// Prints "listening on HOST:PORT" once serving; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "coresim/coresim.h"
#include "coresim/watch.h"

namespace {

int Usage() {
  std::cerr << "usage: coresim [--listen HOST:PORT] [--vless TAG] "
               "[--vmess TAG] [--trojan TAG] [--shadowsocks TAG] "
               "[--plain TAG] [--quiet] [--record N] [--show-users] "
               "[--traffic BYTES] [--xray-version X]\n";
  return 2;
}

bool ParseListen(const std::string& text, coresim::Options* options) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  options->host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  options->port = static_cast<int>(port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  coresim::Options options;
  options.record_limit = 0;
  coresim::WatchOptions watch;
  const std::pair<const char*, coresim::Protocol> tags[] = {
      {"--vless", coresim::Protocol::kVless},
      {"--vmess", coresim::Protocol::kVmess},
      {"--trojan", coresim::Protocol::kTrojan},
      {"--shadowsocks", coresim::Protocol::kShadowsocks},
      {"--plain", coresim::Protocol::kNoUsers}};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--quiet") {
      options.loud = false;
      continue;
    }
    if (flag == "--show-users") {
      watch.show_users = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    bool known = false;
    for (const auto& [name, protocol] : tags) {
      if (flag == name) {
        options.inbounds[value] = protocol;
        known = true;
      }
    }
    if (known) continue;
    if (flag == "--listen" && ParseListen(value, &options)) continue;
    if (flag == "--traffic") {
      watch.traffic = std::strtoll(value.c_str(), nullptr, 10);
      continue;
    }
    if (flag == "--xray-version") {
      std::optional<coresim::Version> version = coresim::ParseVersion(value);
      if (!version) return Usage();
      options.version = *version;
      continue;
    }
    if (flag == "--record") {
      options.record_limit = std::strtoul(value.c_str(), nullptr, 10);
      continue;
    }
    return Usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before gRPC's threads

  coresim::Server server(options);
  if (absl::Status status = server.Start(); !status.ok()) {
    std::cerr << status.message() << std::endl;
    return 1;
  }
  std::cout << "listening on " << server.target() << std::endl;
  coresim::StartWatch(&server.model(), watch);
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return server.crashed() ? 3 : 0;
}
