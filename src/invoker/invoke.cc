#include "invoker/invoke.h"

#include <thread>
#include <utility>

namespace invoker {
namespace {

absl::Status StartAgent(const std::shared_ptr<api::API>& agent) {
  agent->Listen();
  agent->LoadAccounts();
  // The metering loop runs for the life of the process and ends with it.
  std::thread([agent] { agent->UpdateMetrics(); }).detach();
  agent->ReceiveEvents();
  return absl::OkStatus();
}

}  // namespace

void Invoke(Lifecycle& lifecycle, std::shared_ptr<api::API> agent) {
  // The hooks share the agent: it lives as long as the lifecycle holds them.
  lifecycle.Append(Hook{
      .OnStart = [agent](Deadline) { return StartAgent(agent); },
      .OnStop = [agent](Deadline) { return agent->Close(); },
      .start_name = "invoker::StartAgent",
      .stop_name = "api::API::Close",
      .caller = "invoker::Invoke",
  });
}

}  // namespace invoker
