// Console and JSON lines.
#include "logger/encoder.h"

#include <charconv>
#include <string>
#include <string_view>

namespace logger {
namespace {

// The key names of the fixed JSON members. Both sets below are filled by position, so a reordered
// member would silently swap keys.
struct Keys {
  std::string_view level, time, caller, message, stack;
};
constexpr Keys kDebugKeys{"L", "T", "C", "M", "S"};
constexpr Keys kPlainKeys{"level", "ts", "caller", "msg", "stacktrace"};

// The escape sequences set the terminal colour and reset it after the name, so the rest of the
// line keeps its normal colour.
std::string_view ColouredLevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::kInfo:
      return "\x1b[34mINFO\x1b[0m";
    case Level::kWarn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::kError:
      return "\x1b[31mERROR\x1b[0m";
    case Level::kDPanic:
      return "\x1b[31mDPANIC\x1b[0m";
    case Level::kPanic:
      return "\x1b[31mPANIC\x1b[0m";
    case Level::kFatal:
      return "\x1b[31mFATAL\x1b[0m";
  }
  return "";
}

void AppendLine(unsigned line, std::string* out) {
  // An unsigned of 32 bits has at most 10 digits, so the conversion cannot run out of room and
  // `ec` needs no check.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, line);
  out->append(buf, end);
}

void AppendCaller(const Entry& entry, std::string* out) {
  out->append(TrimmedPath(entry.file));
  out->push_back(':');
  AppendLine(entry.line, out);
}

// `spaced`: a space after every colon and after every comma, as console
// lines write their fields.
void AppendFieldValue(const Field& field, bool spaced, std::string* out) {
  if (!field.is_list) {
    AppendJsonString(field.text, out);
    return;
  }
  out->push_back('[');
  for (size_t i = 0; i < field.list.size(); ++i) {
    if (i > 0) out->append(spaced ? ", " : ",");
    AppendJsonString(field.list[i], out);
  }
  out->push_back(']');
}

// Writes the comma first, so it can only follow an earlier member of the object.
void AppendMember(std::string_view key, std::string_view value,
                  std::string* out) {
  out->push_back(',');
  AppendJsonString(key, out);
  out->push_back(':');
  AppendJsonString(value, out);
}

// Gives time, level, caller and message separated by tabs, then the fields, as in INFO,
// logger/logger.cc:42, started, {"key": "value"}. The message goes in unquoted, while field keys
// and values are JSON strings.
void EncodeConsole(const EncoderOptions& options, const Entry& entry,
                   std::string* out) {
  AppendTime(entry.time, options.debug, out);
  out->push_back('\t');
  out->append(options.debug ? ColouredLevelName(entry.level)
                            : LevelName(entry.level));
  out->push_back('\t');
  AppendCaller(entry, out);
  out->push_back('\t');
  out->append(entry.message);
  // Without fields the tab and the braces are left out as well, so the line ends at the message.
  if (!entry.fields.empty()) {
    out->append("\t{");
    for (size_t i = 0; i < entry.fields.size(); ++i) {
      if (i > 0) out->append(", ");
      AppendJsonString(entry.fields[i].key, out);
      out->append(": ");
      AppendFieldValue(entry.fields[i], true, out);
    }
    out->push_back('}');
  }
  // The stack starts on a line of its own, so one console entry may span several lines.
  if (!entry.stack.empty()) {
    out->push_back('\n');
    out->append(entry.stack);
  }
  out->push_back('\n');
}

// The order is fixed: level, time, caller, message, the entry's fields, then the stack if there is
// one. Fields become members of the same object, not of a nested one.
void EncodeJson(const EncoderOptions& options, const Entry& entry,
                std::string* out) {
  const Keys& keys = options.debug ? kDebugKeys : kPlainKeys;
  out->push_back('{');
  AppendJsonString(keys.level, out);
  out->push_back(':');
  // In debug mode the name holds escape bytes, which are control characters, so it must go through
  // AppendJsonString to stay valid JSON.
  AppendJsonString(
      options.debug ? ColouredLevelName(entry.level) : LevelName(entry.level),
      out);
  out->push_back(',');
  AppendJsonString(keys.time, out);
  out->append(":\"");
  AppendTime(entry.time, options.debug, out);  // digits and signs only
  out->push_back('"');
  out->push_back(',');
  AppendJsonString(keys.caller, out);
  out->push_back(':');
  AppendJsonString(TrimmedPath(entry.file), out);
  out->back() = ':';  // the line number goes inside the quotes
  AppendLine(entry.line, out);
  out->push_back('"');
  AppendMember(keys.message, entry.message, out);
  for (const Field& field : entry.fields) {
    out->push_back(',');
    AppendJsonString(field.key, out);
    out->push_back(':');
    AppendFieldValue(field, false, out);
  }
  if (!entry.stack.empty()) AppendMember(keys.stack, entry.stack, out);
  out->append("}\n");
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumeration, which gives an empty name.
  return "";
}

// For "/src/logger/a.cc" the last slash is at 11 and the one before at 4, so the result is
// "logger/a.cc". It is a view into `path` and must not outlive that text.
std::string_view TrimmedPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // With the only slash at 0, `last - 1` would wrap and the search below would find that slash
  // again, cutting it off.
  if (last == std::string_view::npos || last == 0) return path;
  const size_t before = path.rfind('/', last - 1);
  if (before == std::string_view::npos) return path;
  return path.substr(before + 1);
}

void Encode(const EncoderOptions& options, const Entry& entry,
            std::string* out) {
  if (options.console) {
    EncodeConsole(options, entry, out);
  } else {
    EncodeJson(options, entry, out);
  }
}

}  // namespace logger
