#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "config/decode.h"
#include "config/document.h"
#include "config/emit.h"
#include "config/expand.h"
#include "config/file.h"
#include "config/merge.h"
#include "config/validate.h"

namespace config {
namespace {

struct PathHolder {
  std::mutex mu;
  std::string path ABSL_GUARDED_BY(mu);
};

// Allocated once and never deleted, so the mutex and path stay usable even while other static
// objects are being destroyed at exit.
PathHolder& ProcessPath() {
  static PathHolder* holder = new PathHolder;
  return *holder;
}

// The built-in values as a YAML document: "{}" when there are none.
std::string EnvDocument(const std::map<std::string, std::string>& env) {
  auto root = std::make_shared<yaml::Node>();
  root->kind = yaml::Kind::kMapping;
  for (const auto& [key, value] : env) {
    root->entries.emplace_back(yaml::MakeScalar(yaml::Tag::kStr, key),
                               yaml::MakeScalar(yaml::Tag::kStr, value));
  }
  return yaml::Emit(root);
}

bool ProcessLookup(const std::string& name, std::string* value) {
  // The explicit length 2 keeps the NUL in the set; without it the literal would end after "=".
  // getenv stops at a NUL, so the name "A\0B" would otherwise return the value of "A".
  if (name.empty() || name.find_first_of(std::string("=\0", 2)) != name.npos) {
    return false;
  }
  const char* found = std::getenv(name.c_str());
  if (found == nullptr) return false;
  *value = found;
  return true;
}

// Keeps only the inner message; whatever the inner code was, the result is InvalidArgument. Nested
// calls build a prefix chain, such as "couldn't merge YAML sources: couldn't decode source: ...".
absl::Status Wrap(std::string_view context, const absl::Status& inner) {
  return absl::InvalidArgumentError(std::string(context) +
                                    std::string(inner.message()));
}

// Parses the sources in order and lays each over the ones before.
absl::StatusOr<yaml::NodePtr> MergeSources(
    const std::vector<std::string>& sources) {
  yaml::NodePtr merged;
  for (const std::string& text : sources) {
    absl::StatusOr<yaml::NodePtr> parsed = yaml::ParseFirstDocument(text);
    if (!parsed.ok()) return Wrap("couldn't decode source: ", parsed.status());
    if (*parsed == nullptr) continue;  // no document in this source
    // merged is still null for the first source that holds a document. Argument order matters: the
    // later source goes second, as the upper layer.
    absl::StatusOr<yaml::NodePtr> next = yaml::Merge(merged, *parsed);
    if (!next.ok()) return next.status();
    merged = *std::move(next);
  }
  return merged;
}

}  // namespace

// Ignores the object's own fields: every Config returns the same process-wide path, copied under
// the lock.
std::string Config::Path() const {
  PathHolder& holder = ProcessPath();
  std::lock_guard lock(holder.mu);
  return holder.path;
}

void SetPath(std::string path) {
  PathHolder& holder = ProcessPath();
  std::lock_guard lock(holder.mu);
  holder.path = std::move(path);
}

absl::StatusOr<Config> Load(const configuration& source, Lookup lookup) {
  absl::StatusOr<Config> config = Decode(source, std::move(lookup));
  if (!config.ok()) return config.status();
  if (absl::Status valid = Validate(*config); !valid.ok()) return valid;
  return config;
}

absl::StatusOr<Config> Decode(const configuration& source, Lookup lookup) {
  if (!lookup) lookup = ProcessLookup;
  std::vector<std::string> sources = {EnvDocument(source.Env())};
  absl::StatusOr<std::optional<std::string>> file = ReadFile(source.Path());
  if (!file.ok()) return Wrap("error applying options: ", file.status());
  if (file->has_value()) sources.push_back(**std::move(file));

  absl::StatusOr<yaml::NodePtr> merged = MergeSources(sources);
  if (!merged.ok())
    return Wrap("couldn't merge YAML sources: ", merged.status());
  absl::StatusOr<std::string> expanded =
      ExpandVariables(yaml::Emit(*merged), lookup);
  if (!expanded.ok()) {
    return Wrap("couldn't expand environment: ", expanded.status());
  }
  absl::StatusOr<yaml::NodePtr> document = yaml::ParseFirstDocument(*expanded);
  // The record is read from the document as written out once more, so that
  // line numbers in its errors count lines of a plain, regular text.
  if (document.ok()) document = yaml::ParseFirstDocument(yaml::Emit(*document));
  if (!document.ok()) {
    return Wrap("couldn't decode merged YAML: ", document.status());
  }
  return DecodeConfig(*document);
}

Config NewConfig(const configuration& source) {
  absl::StatusOr<Config> config = Load(source);
  if (config.ok()) return *std::move(config);
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  // With a four-digit year this writes 20 characters and a terminator, well within the 32 bytes.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = absl::StrCat(stamp, config.status().message(), "\n");
  // write may take only part of the line: if 40 of 60 bytes go out, done becomes 40 and the next
  // round sends the last 20. An interrupted call is repeated; any other failure gives up on the
  // message, and the process still exits with status 1.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  std::exit(1);
}

}  // namespace config
