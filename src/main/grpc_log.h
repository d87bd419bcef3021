// gRPC's own log messages, written as lines of the process's logger instead
// of gRPC's own lines on standard error.
#ifndef TARN_MAIN_GRPC_LOG_H_
#define TARN_MAIN_GRPC_LOG_H_

#include <memory>

#include "logger/logger.h"

namespace tarn {

// From now on every message gRPC logs goes to `log`, at the matching level
// (gRPC's debug, info and error), with the message as the line's message
// and the fields "source" ("grpc") and "location" (gRPC's file:line).
// Which messages gRPC logs at all is left to gRPC (errors only, unless the
// environment variable GRPC_VERBOSITY says otherwise).
//
// Call it from the main thread once the logger exists and before the first
// gRPC channel is made; a later call replaces the logger. The logger is
// kept for the life of the process.
void RouteGrpcLog(std::shared_ptr<logger::Logger> log);

}  // namespace tarn

#endif  // TARN_MAIN_GRPC_LOG_H_
