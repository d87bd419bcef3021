/*
 * Builds the refusals whose text or status code depends on the simulated release, each picked by
 * comparing it with the first release that gives the newer form.
 */
#include "coresim/answers.h"

namespace coresim {

grpc::Status Unknown(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

std::string UnknownTypeText(const Version& version, const std::string& type) {
  if (version < Version{1, 8, 4}) return "Serial: Unknown type: " + type;
  return "proto: not found";
}

std::string NoClueText(const Version& version) {
  const std::string text = "not enough information for making a decision";
  return version < Version{1, 8, 17} ? text : "common: " + text;
}

grpc::Status MissingCounter(const Version& version, const std::string& name) {
  // Code and text change together. A client that looks only for NOT_FOUND misses the older form,
  // whose UNKNOWN is shared with other refusals.
  if (version < Version{25, 7, 23}) {
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        "app/stats/command: " + name + " not found.");
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, name + " not found.");
}

std::string InvalidUuidText(const Version& version, const std::string& id) {
  const std::string text = "invalid UUID: " + id;
  return version < Version{1, 8, 17} ? text : "common/uuid: " + text;
}

bool IdParserPanics(const Version& version) {
  // The bound is exclusive: 26.1.12 still panics, 26.1.13 does not.
  return version < Version{26, 1, 13};
}

}  // namespace coresim
