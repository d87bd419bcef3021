/*
 * Checks that the format of an OpenVPN status file is recognised from its text alone, and that its
 * client list is read alike in versions 1, 2 and 3. Both tests walk tables that mix recorded
 * server files with small hand-written ones. Rows detects the format first and passes it on to
 * ForEachRow, so a row case rests on detection too.
 */
#include "api/openvpn/rows.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace openvpn {
namespace {

// The files a real OpenVPN 2.6 server wrote, one per status version.
std::string Sample(int version) {
  const std::string path = std::string(TARN_OPENVPN_TESTDATA) +
                           "/status-version-" + std::to_string(version) +
                           ".log";
  // A missing file is reported with its path, but EXPECT does not return, so the result is then an
  // empty string. The tables call this before a SCOPED_TRACE names the case, so the path tells
  // which sample failed.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rows of `text` as "name received sent since unix" lines.
std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> rows;
  absl::StatusOr<Format> format = DetectFormat(text);
  EXPECT_TRUE(format.ok()) << format.status();
  if (!format.ok()) return rows;
  ForEachRow(text, *format, [&](const Row& row) {
    // An empty field keeps its separator: a version 1 row has no Unix time and ends in a space, as
    // in "bob 10 20 t ".
    rows.push_back(std::string(row.name) + " " + std::string(row.received) +
                   " " + std::string(row.sent) + " " + std::string(row.since) +
                   " " + std::string(row.since_unix));
  });
  return rows;
}

TEST(DetectFormatTest, TellsTheVersionFromTheContent) {
  // A title with an unknown separator does not settle the matter: "TITLE;x" before a "Common Name"
  // line is still version 1, while "TITLE" alone is unknown. The binary case gives its length, 4,
  // because a plain literal would end at its leading NUL byte.
  static const struct {
    const char* name;
    std::string text;
    int version;  // 0: no known format
  } cases[] = {
      {"version 1 sample", Sample(1), 1},
      {"version 2 sample", Sample(2), 2},
      {"version 3 sample", Sample(3), 3},
      {"empty: a server that has not written yet", "", 1},
      {"version 1 title alone", "OpenVPN CLIENT LIST\n", 1},
      {"a client-list header anywhere", "x\nCommon Name,y\n", 1},
      {"title and comma", "TITLE,x\n", 2},
      {"title and tab", "TITLE\tx\n", 3},
      {"title and nothing", "TITLE\n", 0},
      {"title and another separator", "TITLE;x\nCommon Name\n", 1},
      {"junk", "hello\nworld\n", 0},
      {"binary", std::string("\0\x01\xff\n", 4), 0},
      {"rows without any title", "CLIENT_LIST,bob,a,b,,1,2,t,1\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Format> format = DetectFormat(c.text);
    if (c.version == 0) {
      // An ok status has an empty message, so a format found by mistake fails here as well.
      EXPECT_EQ(format.status().message(), "status file in no known format");
      continue;
    }
    ASSERT_TRUE(format.ok()) << format.status();
    EXPECT_EQ(*format, c.version == 1   ? Format::kVersion1
                       : c.version == 2 ? Format::kVersion2
                                        : Format::kVersion3);
  }
}

TEST(ForEachRowTest, ReadsTheClientListOfEveryVersion) {
  // Tagged rows without a HEADER line follow a default order. In "CLIENT_LIST,bob,a,v,,1,2,t,9"
  // fields 5 and 6 after the tag are the bytes received and sent, 7 the connection time and 8 the
  // Unix time. A header overrides this: with Bytes Sent named first, "bob,a,20,10,t,5" reads as 10
  // received and 20 sent.
  static const struct {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {"version 1 sample",
       Sample(1),
       {"bob 127910 532836 2026-12-16 21:15:36 ",
        "alice 323736 119614 2026-12-16 21:15:36 "}},
      {"version 2 sample",
       Sample(2),
       {"alice 322136 118242 2026-12-17 04:35:08 1797482108",
        "bob 127059 533551 2026-12-17 04:35:08 1797482108"}},
      {"version 3 sample",
       Sample(3),
       {"alice 323199 119913 2026-12-17 04:35:22 1797482122",
        "bob 123335 534462 2026-12-17 04:35:22 1797482122"}},
      {"version 3 fields may hold commas",
       "TITLE\tx\nCLIENT_LIST\tb,o\ta\tv\t\t1\t2\tt,s\t9\tu\t0\n",
       {"b,o 1 2 t,s 9"}},
      {"columns found by the header's names",
       "TITLE,x\nHEADER,CLIENT_LIST,Common Name,Real Address,Bytes Sent,"
       "Bytes Received,Connected Since,Connected Since (time_t)\n"
       "CLIENT_LIST,bob,a,20,10,t,5\n",
       {"bob 10 20 t 5"}},
      {"a header without the Unix time: none is read",
       "TITLE,x\nHEADER,CLIENT_LIST,Common Name,Real Address,Virtual Address,"
       "Bytes Received,Bytes Sent,Connected Since\n"
       "CLIENT_LIST,bob,a,v,1,2,t\n",
       {"bob 1 2 t "}},
      {"the routing table is no client list",
       "TITLE,x\nROUTING_TABLE,10.0.0.1,bob,a,t,1\n",
       {}},
      {"rows short of a column are skipped; a row cut at the Unix time kept",
       "TITLE,x\nCLIENT_LIST,bob,a,v,,1\nCLIENT_LIST\nCLIENT_LIST,eve,a,v,,3,"
       "4,t\n",
       {"eve 3 4 t "}},
      {"a last row without its line feed counts",
       "TITLE,x\nCLIENT_LIST,bob,a,v,,1,2,t,9",
       {"bob 1 2 t 9"}},
      // New beginning, then the tail of the previous version: the list ends
      // at the first line of another kind, so the old tail's rows (another
      // session of bob, a half line) are not read.
      {"torn version 2: the old tail is not read",
       "TITLE,x\nTIME,t,1\nCLIENT_LIST,bob,a,v,,10,20,t,100\n"
       "HEADER,ROUTING_TABLE,x\nROUTING_TABLE,10.0.0.1,bob,a,t,1\n"
       "GLOBAL_STATS,Max bcast/mcast queue length,0\nEND\n"
       "E,v,,5,6,t,90\nCLIENT_LIST,bob,a,v,,5,6,t,90\n"
       "HEADER,ROUTING_TABLE,x\nEND\n",
       {"bob 10 20 t 100"}},
      {"torn version 1: rows to the first routing table",
       "OpenVPN CLIENT LIST\nUpdated,t\nCommon Name,x\nbob,a,10,20,t\n"
       "ROUTING TABLE\n10.0.0.1,bob,a,t\nEND\nb,a,1,2,t\nROUTING TABLE\n",
       {"bob 10 20 t "}},
      {"a carriage return stays in the last field",
       "TITLE,x\r\nCLIENT_LIST,bob,a,v,,1,2,t,9\r\n",
       {"bob 1 2 t 9\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of rows counts: the version 1 sample lists bob before alice.
    EXPECT_EQ(Rows(c.text), c.rows);
  }
}

}  // namespace
}  // namespace openvpn
