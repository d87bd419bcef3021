// Status files for the OpenVPN reader's tests: real files in a private temp
// directory, in the shape an OpenVPN 2.6 server writes with status-version 1.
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

}  // namespace openvpn::testing

#endif  // TARN_TEST_API_OPENVPN_STATUS_FILE_H_
