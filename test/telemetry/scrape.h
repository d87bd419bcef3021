// Reading a Prometheus text exposition in tests: one series' value, and
// promtool's verdict on the whole text.
#ifndef TARN_TEST_TELEMETRY_SCRAPE_H_
#define TARN_TEST_TELEMETRY_SCRAPE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace telemetry::testing {

// The value of the series written exactly as `series` (name and labels,
// labels in name order), or none when the text has no such line.
inline std::optional<double> SeriesValue(const std::string& text,
                                         const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > series.size() &&
        line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// Runs `promtool check metrics` on `text`; true when it accepts it.
// `output` gets what promtool said. A missing promtool is a failure.
inline bool PromtoolAccepts(const std::string& text, std::string* output) {
  char path[] = "/tmp/tarn-scrape-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  ::close(fd);
  std::ofstream(path) << text;
  const std::string command =
      std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    output->append(chunk, n);
  }
  const int status = ::pclose(pipe);
  std::remove(path);
  return status == 0;
}

}  // namespace telemetry::testing

#endif  // TARN_TEST_TELEMETRY_SCRAPE_H_
