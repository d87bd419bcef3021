// The error answers that differ between Xray releases. Every one is status
// UNKNOWN unless said otherwise.
#ifndef TARN_TOOLS_CORESIM_ANSWERS_H_
#define TARN_TOOLS_CORESIM_ANSWERS_H_

#include <grpcpp/grpcpp.h>

#include <string>

#include "coresim/version.h"

namespace coresim {

// The status of most of a core's refusals: UNKNOWN with the error's text.
grpc::Status Unknown(const std::string& text);

// What follows " > " when a TypedMessage names a type the core does not
// know: "Serial: Unknown type: TYPE" up to 1.8.3, "proto: not found" later.
std::string UnknownTypeText(const Version& version, const std::string& type);

// RemoveInbound of a tag the core does not hold (or an empty one); the
// "common: " prefix came with 1.8.17.
std::string NoClueText(const Version& version);

// GetStats of a counter the core does not hold: UNKNOWN
// "app/stats/command: NAME not found." up to 25.6, NOT_FOUND "NAME not
// found." from 25.7.23.
grpc::Status MissingCounter(const Version& version, const std::string& name);

// The end of the error for a VLESS/VMess id the core refuses:
// "invalid UUID: ID", with "common/uuid: " in front from 1.8.17.
std::string InvalidUuidText(const Version& version, const std::string& id);

// Whether the core's id parser still panics on a 32-36 character id that
// runs out of text (fixed in 26.1.13: it refuses it as an invalid UUID).
bool IdParserPanics(const Version& version);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_ANSWERS_H_
