// Reading cost of an OpenVPN status file of 10,000 sessions, against the
// floor of reading the same bytes once through the same 4096-byte buffer.
//
// Run: bench_openvpn. After the table it prints the ratio of a steady
// reading (nothing changed since the previous one) and of a reading where
// every counter moved, to the floor.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/openvpn/api.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kSessions = 10000;

std::string StatusFile(int version) {
  std::string text =
      "OpenVPN CLIENT LIST\nUpdated,2026-12-16 21:15:38\n"
      "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since\n";
  std::string routes =
      "ROUTING TABLE\nVirtual Address,Common Name,Real Address,Last Ref\n";
  for (int i = 0; i < kSessions; ++i) {
    const std::string name = "client-" + std::to_string(i) + "@example.org";
    const int64_t bytes = int64_t{version + 1} * (1000003 + i);
    text += name + ",203.0.113." + std::to_string(i % 250) + ":" +
            std::to_string(1024 + i) + "," + std::to_string(bytes) + "," +
            std::to_string(3 * bytes) + ",2026-12-16 " +
            std::to_string(i % 24) + ":" + std::to_string(10 + i % 50) + ":" +
            std::to_string(10 + i % 40) + "\n";
    routes += "10.8." + std::to_string(i / 250) + "." +
              std::to_string(i % 250) + "," + name + ",203.0.113.1:1024," +
              "2026-12-16 21:15:37\n";
  }
  return text + routes + "GLOBAL STATS\nMax bcast/mcast queue length,0\nEND\n";
}

class StatusDir {
 public:
  StatusDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "openvpn-bench-XXXXXX")
            .string();
    path_ = mkdtemp(pattern.data());
    for (int version : {0, 1}) {
      std::ofstream(File(version), std::ios::binary) << StatusFile(version);
    }
  }
  ~StatusDir() { std::filesystem::remove_all(path_); }
  std::string File(int version) const {
    return (path_ / ("stats-" + std::to_string(version) + ".log")).string();
  }

 private:
  std::filesystem::path path_;
};

const StatusDir& Files() {
  static const StatusDir* dir = new StatusDir;
  return *dir;
}

// The floor: open, read every byte once through a 4096-byte buffer, close.
void BM_PlainRead(benchmark::State& state) {
  const std::string path = Files().File(0);
  char buffer[4096];
  size_t bytes = 0;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    bytes = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes += n;
    close(fd);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

// Nothing moved since the previous reading: the usual metering tick.
void BM_GetStatsSteady(benchmark::State& state) {
  openvpn::API reader(config::Config{}, Files().File(0));
  if (!reader.GetStats().ok()) state.SkipWithError("first reading failed");
  for (auto _ : state) {
    absl::StatusOr<openvpn::Usage> usage = reader.GetStats();
    if (!usage.ok() || usage->size() != kSessions) {
      state.SkipWithError("reading failed");
    }
    benchmark::DoNotOptimize(usage);
  }
}
BENCHMARK(BM_GetStatsSteady)->Unit(benchmark::kMillisecond);

// Every counter moved: the file alternates between two versions. The path
// is a symbolic link, swapped outside the timed part.
void BM_GetStatsMoving(benchmark::State& state) {
  const std::string path = Files().File(0) + ".current";
  const auto point_at = [&](int version) {
    const std::string next = path + ".next";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(Files().File(version), next);
    std::filesystem::rename(next, path);
  };
  point_at(0);
  openvpn::API reader(config::Config{}, path);
  if (!reader.GetStats().ok()) state.SkipWithError("first reading failed");
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    point_at(version ^= 1);
    state.ResumeTiming();
    absl::StatusOr<openvpn::Usage> usage = reader.GetStats();
    if (!usage.ok() || usage->size() != kSessions) {
      state.SkipWithError("reading failed");
    }
    benchmark::DoNotOptimize(usage);
  }
}
BENCHMARK(BM_GetStatsMoving)->Unit(benchmark::kMillisecond);

// Prints the table as usual and keeps each benchmark's time per iteration.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      times[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                     run.GetAdjustedCPUTime()};
    }
  }
  // Real and CPU time per iteration, in the benchmark's unit.
  std::map<std::string, std::pair<double, double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto floor = reporter.times.find("BM_PlainRead");
  if (floor != reporter.times.end()) {
    std::printf(
        "\n%d sessions, %zu bytes\n", kSessions,
        static_cast<size_t>(std::filesystem::file_size(Files().File(0))));
    // On a busy machine the CPU figures are the steadier ones.
    const auto [floor_real, floor_cpu] = floor->second;
    for (const auto& [name, time] : reporter.times) {
      std::printf("%-18s real %8.3f ms (%5.1f x)  cpu %8.3f ms (%5.1f x)\n",
                  name.c_str(), time.first, time.first / floor_real,
                  time.second, time.second / floor_cpu);
    }
  }
  benchmark::Shutdown();
  return 0;
}
