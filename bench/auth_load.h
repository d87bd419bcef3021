// A small HTTP load client for the /auth endpoint: a fixed number of
// keep-alive connections, each sending POST /auth for valid accounts in a
// loop, one request at a time, timing each.
//
// Runs on the calling thread (one io_context); returns when the time is up
// and every connection has had its last answer.
#ifndef TARN_BENCH_AUTH_LOAD_H_
#define TARN_BENCH_AUTH_LOAD_H_

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace bench {

struct AuthLoad {
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> targets;  // request targets, used in turn
  int connections = 64;
  std::chrono::seconds duration{10};
};

struct AuthResult {
  double seconds = 0;
  size_t answers = 0;  // complete answers, accepted or not
  size_t refused = 0;  // answers other than 200 "*ok*"
  size_t broken = 0;   // connections lost before their time was up
  std::vector<double> latencies_ms;
};

absl::StatusOr<AuthResult> RunAuthLoad(const AuthLoad& load);

}  // namespace bench

#endif  // TARN_BENCH_AUTH_LOAD_H_
