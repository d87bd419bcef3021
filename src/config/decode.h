// Filling the configuration record from a YAML tree, strictly.
#ifndef TARN_CONFIG_DECODE_H_
#define TARN_CONFIG_DECODE_H_

#include "absl/status/statusor.h"
#include "config/config.h"
#include "config/node.h"

namespace config {

// Reads root into a Config. Keys match exactly; a key the record lacks, at
// any depth, and a value that does not fit its field are collected, all of
// them, into one error: "yaml: unmarshal errors:" then "\n  line N: ..."
// per problem. null (or no tree) leaves a field, or the whole record, zero.
absl::StatusOr<Config> DecodeConfig(const yaml::NodePtr& root);

}  // namespace config

#endif  // TARN_CONFIG_DECODE_H_
