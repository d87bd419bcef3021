// The whole configuration load: a file of any content, laid over a source's
// built-in values, either gives a record or an error text; never a crash,
// a leak or undefined behaviour.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "config/config.h"

namespace {

// A source whose file is the fuzzer's temporary file; the first input byte
// chooses whether it brings built-in values.
class Source : public config::configuration {
 public:
  Source(std::string path, bool with_env)
      : path_(std::move(path)), with_env_(with_env) {}
  std::map<std::string, std::string> Env() const override {
    if (!with_env_) return {};
    return {{"listen", "127.0.0.1:0"}, {"core", "${CORE:xray}"}};
  }
  std::string Path() const override { return path_; }

 private:
  std::string path_;
  bool with_env_;
};

// One file per fuzzing process, rewritten for every input.
const std::string& TempPath() {
  static const std::string* path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string name =
        std::string(dir && *dir ? dir : "/tmp") + "/tarn-config-fuzz-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    close(fd);
    return new std::string(name);
  }();
  return *path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += n;
  }
  close(fd);
}

bool Lookup(const std::string& name, std::string* value) {
  if (name == "HOST")
    *value = "0.0.0.0";
  else if (name == "PORT")
    *value = "8080";
  else if (name == "LIST")
    *value = "[a, b]";
  else if (name == "EMPTY")
    *value = "";
  else
    return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool with_env = size > 0 && (data[0] & 1);
  WriteFile(TempPath(), data, size);
  absl::StatusOr<config::Config> loaded =
      config::Load(Source(TempPath(), with_env), Lookup);
  if (!loaded.ok() && loaded.status().message().empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] { unlink(TempPath().c_str()); });
  return 0;
}
