// A development account cache service: a real gRPC server of the
// "proto.Cache" service that keeps its accounts in memory. Tests and
// benchmarks run it in-process on a loopback port; the `devcache` program
// serves accounts from a file.
//
// Thread-safety: every method may be called from any thread at once, except
// Start and Stop, which one thread at a time calls. Accounts, usage, reports
// and faults survive Stop, so a stopped server comes back as it was.
#ifndef TARN_TOOLS_DEVCACHE_DEVCACHE_H_
#define TARN_TOOLS_DEVCACHE_DEVCACHE_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "service.pb.h"

namespace devcache {

// How one method misbehaves. The call first waits `delay` (or, with `hang`,
// until ReleaseHung or Stop), then answers `code` with `message`, or
// normally when `code` is OK. With `answer_late`, the call is handled at
// once (a report is stored) and only its answer waits `delay`; a Stop in
// that window loses the answer (the caller gets UNAVAILABLE), as when a
// service crashes after applying a report.
struct Fault {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  bool answer_late = false;

  static Fault Error(grpc::StatusCode code, std::string message) {
    return {code, std::move(message), {}, false};
  }
  static Fault Delay(std::chrono::milliseconds delay) {
    return {grpc::StatusCode::OK, "", delay, false};
  }
  static Fault Hang() { return {grpc::StatusCode::OK, "", {}, true}; }
  static Fault AnswerLate(std::chrono::milliseconds delay) {
    return {grpc::StatusCode::OK, "", delay, false, true};
  }
};

// Called after each usage report with the report, the user's total so far
// (MiB) and the answer given.
using ReportFunc = std::function<void(const proto::SetUsageRequest& report,
                                      double total, bool allowed)>;

// Serving over TLS: PEM files, read at every Start (so a Stop and a Start
// pick up replaced files). With `client_ca`, a client must present a
// certificate that it verifies; without, none is asked for.
struct TLSFiles {
  std::string cert;
  std::string key;
  std::string client_ca;  // empty: no client certificate asked for
};

struct Options {
  ReportFunc on_report;
  // Reports kept for Reports(); older ones are dropped.
  size_t max_kept_reports = size_t{1} << 20;
  // Ping enforcement, as production servers have it: a client that pings
  // more often than this while the server sends nothing, or pings without
  // a call open unless permitted, gets a few strikes and then its connection
  // closed (GOAWAY ENHANCE_YOUR_CALM "too_many_pings"). Unset: gRPC's own
  // default, 5 minutes.
  std::optional<std::chrono::milliseconds> min_ping_interval;
  bool permit_pings_without_calls = false;
  // Unset: plaintext.
  std::optional<TLSFiles> tls;
};

class Store;
class Hub;
class Parked;
class Faults;
class Service;

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address` ("127.0.0.1:0" picks a free port). Fails when the
  // address cannot be bound, the TLS files cannot be read, or the server is
  // running.
  absl::Status Start(const std::string& address = "127.0.0.1:0");
  // Ends every stream (UNAVAILABLE), answers every held call, and shuts the
  // listener. Start(target()) brings the server back on the same port.
  void Stop();
  int port() const { return port_; }
  // "host:port" of the last Start, for clients.
  std::string target() const { return target_; }

  // Accounts. `quota_mib`: none means unlimited usage.
  void PutAccount(const proto::Account& account,
                  std::optional<double> quota_mib = std::nullopt);
  bool RemoveAccount(const std::string& hash);
  size_t AccountCount() const;

  // Usage totals (MiB) and the reports received, oldest first.
  double UsageOfHash(const std::string& hash) const;
  double UsageOfUsername(const std::string& username) const;
  std::vector<proto::SetUsageRequest> Reports() const;
  uint64_t ReportCount() const;
  bool WaitForReports(uint64_t n, std::chrono::milliseconds timeout) const;

  // Events: sent to every open Subscribe stream, in call order.
  void SendEvent(const std::string& type, const std::string& id);
  // Ends every open stream normally (status OK).
  void EndStreams();
  size_t Subscribers() const;
  // Subscribe calls received, failed ones included.
  uint64_t SubscribeCalls() const;
  bool WaitForSubscribers(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForSubscribeCalls(uint64_t n,
                             std::chrono::milliseconds timeout) const;
  // Waits until exactly `n` Subscribe calls are held back by a fault.
  bool WaitForHeldSubscriptions(size_t n,
                                std::chrono::milliseconds timeout) const;

  // Faults per method name: "GetAccount", "GetAccounts", "SetUsage",
  // "Subscribe"; "SetUsage:NAME" for the reports of one OpenVPN username
  // alone (it takes precedence over "SetUsage").
  void SetFault(const std::string& method, const Fault& fault);
  void ClearFaults();
  void ReleaseHung();
  // Calls held back by a hang fault now.
  size_t HungCalls() const;

 private:
  const Options options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Parked> parked_;
  std::unique_ptr<Faults> faults_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string target_;
};

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_DEVCACHE_H_
