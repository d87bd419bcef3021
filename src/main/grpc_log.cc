#include "main/grpc_log.h"

#include <grpc/support/log.h>

#include <atomic>
#include <string>
#include <vector>

namespace tarn {
namespace {

// gRPC's hook is a plain function: the logger it writes to lives here. Each
// logger ever routed to is kept, since a gRPC thread may still be writing
// through an earlier one.
std::atomic<logger::Logger*> routed{nullptr};

logger::Level LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return logger::Level::kDebug;
    case GPR_LOG_SEVERITY_INFO:
      return logger::Level::kInfo;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return logger::Level::kError;
}

void WriteGrpcMessage(gpr_log_func_args* args) {
  logger::Logger* log = routed.load(std::memory_order_acquire);
  if (log == nullptr) return;
  const logger::Level level = LevelOf(args->severity);
  if (!log->Enabled(level)) return;
  std::string location = args->file != nullptr ? args->file : "";
  location.append(":").append(std::to_string(args->line));
  log->Log(level, args->message != nullptr ? args->message : "",
           {{"source", "grpc"}, {"location", std::move(location)}},
           std::source_location::current());
}

}  // namespace

// Every logger gRPC's lines were routed to, deliberately never released
// (see `routed`); held here so that they stay reachable, not leaked. Only
// the thread that routes (main, or a test's) touches it.
std::vector<std::shared_ptr<logger::Logger>>* kept = nullptr;

void RouteGrpcLog(std::shared_ptr<logger::Logger> log) {
  if (kept == nullptr) kept = new std::vector<std::shared_ptr<logger::Logger>>;
  kept->push_back(std::move(log));
  routed.store(kept->back().get(), std::memory_order_release);
  gpr_set_log_function(WriteGrpcMessage);
}

}  // namespace tarn
