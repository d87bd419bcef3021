// The shipped alert rules and dashboard against what the real binary
// exports: every metric they name, and every label value they select by,
// must be in a scrape of a running node.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/node.h"
#include "gtest/gtest.h"
#include "http/client.h"
#include "telemetry/scrape.h"
#include "yaml-cpp/yaml.h"

namespace e2e {
namespace {

using ::http::testing::Exchange;
using ::telemetry::testing::SeriesValue;

using Labels = std::map<std::string, std::string>;

std::string Scrape(int port) {
  auto answer = Exchange(port,
                         "GET /metrics HTTP/1.1\r\nHost: t\r\n"
                         "Connection: close\r\n\r\n");
  return answer && answer->status == 200 ? answer->body : "";
}

// name="value" pairs of a selector or a sample; escapes are kept as they
// are, which is how both sides write them.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text,
                                                       const std::string& op) {
  static const std::regex pair(
      R"re(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)")re");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[2] == op) out.emplace_back((*it)[1], (*it)[3]);
  }
  return out;
}

// What a scrape holds: every series name (a histogram's _bucket, _sum and
// _count included) with the label sets of its samples.
struct Exported {
  std::map<std::string, std::vector<Labels>> series;

  explicit Exported(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (\w+))");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+)");
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, type)) {
        series[m[1]];
        if (m[2] == "histogram") {
          for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            series[std::string(m[1]) + suffix];
          }
        }
      } else if (!line.empty() && line[0] != '#' &&
                 std::regex_match(line, m, sample)) {
        Labels labels;
        for (auto& [name, value] : Pairs(m[3], "=")) labels[name] = value;
        series[m[1]].push_back(std::move(labels));
      }
    }
  }

  bool Carries(const std::string& name, const std::string& label,
               const std::string& value) const {
    auto found = series.find(name);
    if (found == series.end()) return false;
    for (const Labels& labels : found->second) {
      auto it = labels.find(label);
      if (it != labels.end() && it->second == value) return true;
    }
    return false;
  }
};

// Every query text of a rules file or a dashboard: the values of its "expr"
// keys, and the dashboard's variable queries ("definition").
void Queries(const YAML::Node& node, std::vector<std::string>* out) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      const std::string key = entry.first.as<std::string>();
      if ((key == "expr" || key == "definition") && entry.second.IsScalar()) {
        out->push_back(entry.second.as<std::string>());
      } else {
        Queries(entry.second, out);
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) Queries(item, out);
  }
}

std::vector<std::string> QueriesOf(const std::string& file) {
  std::vector<std::string> out;
  Queries(YAML::LoadFile(std::string(TARN_SOURCE_DIR) + "/monitoring/" + file),
          &out);
  return out;
}

// Prometheus's own series, and labels that Prometheus adds to every one.
const std::set<std::string> kNotTarns = {"up"};
const std::set<std::string> kTargetLabels = {"job", "instance"};

// Checks one query: each metric it names is exported, and each label it
// selects by equality is carried by some exported series of that name.
// Returns how many tarn metrics it names.
int CheckQuery(const std::string& query, const Exported& exported) {
  static const std::regex selector(
      R"(\b([a-zA-Z_:][a-zA-Z0-9_:]*)\s*\{([^}]*)\})");
  static const std::regex tarn_name(R"(\btarn_[a-zA-Z0-9_]+\b)");
  int names = 0;
  for (auto it = std::sregex_iterator(query.begin(), query.end(), tarn_name);
       it != std::sregex_iterator(); ++it) {
    ++names;
    EXPECT_TRUE(exported.series.count(it->str()))
        << it->str() << " (in " << query << ") is not exported";
  }
  for (auto it = std::sregex_iterator(query.begin(), query.end(), selector);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (kNotTarns.count(name)) continue;
    EXPECT_EQ(name.rfind("tarn_", 0), 0u)
        << name << " (in " << query << ") is no metric of tarn's";
    for (const auto& [label, value] : Pairs((*it)[2], "=")) {
      if (kTargetLabels.count(label)) continue;
      EXPECT_TRUE(exported.Carries(name, label, value))
          << name << "{" << label << "=\"" << value << "\"} (in " << query
          << ") is not exported";
    }
  }
  return names;
}

TEST(MonitoringTest, RulesAndDashboardNameOnlyExportedMetrics) {
  Node node;
  ASSERT_TRUE(node.Start(
      {.accounts = 4, .state_file = node.dir() + "/state", .telemetry = true}))
      << node.tarn().Tail();
  const int port = node.telemetry_port();
  // After a tick and its state file write, the series of the cores and of
  // the cache service's methods exist too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = Scrape(port);
        return SeriesValue(text, "tarn_metering_tick_duration_seconds_count")
                       .value_or(0) >= 1 &&
               SeriesValue(text, "tarn_state_saves_total{result=\"ok\"}")
                       .value_or(0) >= 1;
      },
      10s))
      << Scrape(port);
  const Exported exported(Scrape(port));
  ASSERT_GT(exported.series.size(), 20u);

  static const struct {
    const char* file;
    size_t queries;  // at least
  } files[] = {{"tarn.rules.yml", 14}, {"tarn.dashboard.json", 30}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const std::vector<std::string> queries = QueriesOf(f.file);
    EXPECT_GE(queries.size(), f.queries);
    for (const std::string& query : queries) {
      const bool prometheus_own = query.find("up{") == 0;
      EXPECT_TRUE(CheckQuery(query, exported) > 0 || prometheus_own)
          << "names no metric of tarn's: " << query;
    }
  }
}

}  // namespace
}  // namespace e2e
