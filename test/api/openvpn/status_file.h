// Status files for the OpenVPN reader's tests: real files in a private temp
// directory, in the shape an OpenVPN 2.6 server writes with status-version
// 1, 2 or 3.
#ifndef TARN_TEST_API_OPENVPN_STATUS_FILE_H_
#define TARN_TEST_API_OPENVPN_STATUS_FILE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace openvpn::testing {

// A directory of its own under the test temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "openvpn-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ / name; }
  std::string path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file and dates it an hour back, as a file the server wrote
// a while ago: the reader waits for a file modified just now to settle.
inline void WriteFile(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }
  timespec times[2];
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One client-list row.
struct Client {
  std::string name;
  int64_t received;
  int64_t sent;
  std::string since = "2026-12-16 21:15:36";
  // Versions 2 and 3: the Unix time of the connection, and the user name
  // column (free text the reader ignores).
  std::string unix_since = "1797482108";
  std::string username = "";
};

// A whole status file listing `clients`, with its routing table and the
// sections that follow it.
inline std::string StatusFile(const std::vector<Client>& clients) {
  std::string text =
      "OpenVPN CLIENT LIST\n"
      "Updated,2026-12-16 21:15:38\n"
      "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since\n";
  for (const Client& c : clients) {
    text += c.name + ",10.213.2.2:34099," + std::to_string(c.received) + "," +
            std::to_string(c.sent) + "," + c.since + "\n";
  }
  text += "ROUTING TABLE\nVirtual Address,Common Name,Real Address,Last Ref\n";
  for (const Client& c : clients) {
    text += "10.214.0.3," + c.name + ",10.213.2.2:34099," + c.since + "\n";
  }
  text += "GLOBAL STATS\nMax bcast/mcast queue length,0\nEND\n";
  return text;
}

// The same in version 2 (separator ',') or 3 ('\t').
inline std::string TaggedStatusFile(char separator,
                                    const std::vector<Client>& clients) {
  const std::string s(1, separator);
  std::string text = "TITLE" + s + "OpenVPN 2.6.14 x86_64-pc-linux-gnu\n" +
                     "TIME" + s + "2026-12-17 04:35:17" + s + "1797482117\n";
  text += "HEADER" + s + "CLIENT_LIST" + s + "Common Name" + s +
          "Real Address" + s + "Virtual Address" + s + "Virtual IPv6 Address" +
          s + "Bytes Received" + s + "Bytes Sent" + s + "Connected Since" + s +
          "Connected Since (time_t)" + s + "Username" + s + "Client ID" + s +
          "Peer ID" + s + "Data Channel Cipher\n";
  for (size_t i = 0; i < clients.size(); ++i) {
    const Client& c = clients[i];
    text += "CLIENT_LIST" + s + c.name + s + "10.213.1.2:45168" + s +
            "10.214.0.2" + s + s + std::to_string(c.received) + s +
            std::to_string(c.sent) + s + c.since + s + c.unix_since + s +
            c.username + s + std::to_string(i) + s + std::to_string(i) + s +
            "AES-256-GCM\n";
  }
  text += "HEADER" + s + "ROUTING_TABLE" + s + "Virtual Address" + s +
          "Common Name" + s + "Real Address" + s + "Last Ref" + s +
          "Last Ref (time_t)\n";
  for (const Client& c : clients) {
    text += "ROUTING_TABLE" + s + "10.214.0.2" + s + c.name + s +
            "10.213.1.2:45168" + s + c.since + s + c.unix_since + "\n";
  }
  text += "GLOBAL_STATS" + s + "Max bcast/mcast queue length" + s + "2\n";
  text += "GLOBAL_STATS" + s + "dco_enabled" + s + "0\nEND\n";
  return text;
}

// The file of `clients` in status version `version` (1, 2 or 3).
inline std::string StatusFileOfVersion(int version,
                                       const std::vector<Client>& clients) {
  if (version == 1) return StatusFile(clients);
  return TaggedStatusFile(version == 2 ? ',' : '\t', clients);
}

}  // namespace openvpn::testing

#endif  // TARN_TEST_API_OPENVPN_STATUS_FILE_H_
