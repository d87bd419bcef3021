#include "process/proc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace process {
namespace {

std::string ProcPath(pid_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The fields of /proc/PID/stat after the command name, from the state on:
// the name may hold spaces and parentheses, so they start after its last ')'.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream file(ProcPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return {};
  std::istringstream rest(text.substr(end_of_name + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::optional<double> CpuSeconds(pid_t pid) {
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  const std::vector<std::string> fields = StatFields(pid);
  if (fields.size() < 13) return std::nullopt;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int Threads(pid_t pid) {
  // num_threads is field 20 of the whole line, 18 here.
  const std::vector<std::string> fields = StatFields(pid);
  return fields.size() < 18 ? 0 : std::stoi(fields[17]);
}

long MemoryKiB(pid_t pid, const std::string& key) {
  std::ifstream status(ProcPath(pid, "status"));
  std::string word;
  long value = 0;
  while (status >> word) {
    if (word == key) {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

std::optional<bool> Catches(pid_t pid, int signal) {
  std::ifstream file(ProcPath(pid, "status"));
  if (!file.is_open()) return std::nullopt;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    return (caught & (1ULL << (signal - 1))) != 0;
  }
  return false;
}

}  // namespace process
