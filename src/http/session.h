// Inner parts of the HTTP server shared by its two source files: the
// server's state and one connection.
#ifndef TARN_HTTP_SESSION_H_
#define TARN_HTTP_SESSION_H_

// Boost 1.74's Asio uses std::exchange without including <utility>.
// clang-format off
#include <utility>
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "http/server.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

class Session;

// Each connection runs on a strand of its own. Named rather than type-erased
// (net::any_io_executor): every asynchronous step would otherwise copy and
// re-wrap the executor, allocating a new strand handle each time.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Stream = beast::basic_stream<tcp, Strand, beast::unlimited_rate_policy>;

// Outlives the server while answers are still on their way: an answer that
// comes after the server has gone is dropped here.
struct ReplyGate {
  std::mutex mu;
  bool open ABSL_GUARDED_BY(mu) = true;
  // Requests handed to the handler and not answered yet.
  std::atomic<size_t> pending{0};
};

struct Server::Impl {
  Impl(std::string address, Handler handler, Options options);

  // Registers a new connection; false when the server is shutting down.
  bool Add(const std::shared_ptr<Session>& session, uint64_t* id);
  void Remove(uint64_t id);
  // A connection waits for a request (Idle gives its place in the idle
  // order) or no longer does (Busy with that place).
  uint64_t Idle(const std::shared_ptr<Session>& session);
  void Busy(uint64_t place);
  // Before a new connection starts: at the bound, asks the connection idle
  // longest to close; false when none is idle (refuse the new one).
  bool MakeRoom();
  bool Drained() const ABSL_SHARED_LOCKS_REQUIRED(mu);
  void Accept();
  // On the network thread: close the listener, ask every connection to
  // close if idle.
  void BeginShutdown();

  const std::string address;
  const Handler handler;
  const Options options;
  std::atomic<bool> shutting_down{false};
  std::atomic<int> port{0};
  const std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();

  mutable std::mutex mu;
  absl::flat_hash_map<uint64_t, std::weak_ptr<Session>> sessions
      ABSL_GUARDED_BY(mu);
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  // Idle connections, oldest first.
  std::map<uint64_t, std::weak_ptr<Session>> idle ABSL_GUARDED_BY(mu);
  uint64_t next_idle ABSL_GUARDED_BY(mu) = 0;
  bool listener_closed ABSL_GUARDED_BY(mu) = false;
  std::condition_variable drained;  // Drained may have become true

  // Declared after the registry: destroying the context destroys the
  // sessions its handlers hold, and they unregister themselves.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  std::thread thread;
};

// A request body that is counted and thrown away.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// One connection. Every step runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, Server::Impl* server);
  ~Session();
  void Start();
  void CloseIfIdle();
  // While idle: leave the idle order (the connection is reading or gone).
  void LeaveIdle();
  auto executor() { return stream_.get_executor(); }

 private:
  using Clock = std::chrono::steady_clock;
  void WaitRequest(bool first);
  void ReadRequest();
  void OnHeader(beast::error_code ec);
  // Hands the request to the handler; its answer comes back through
  // OnAnswer, or the connection closes when the write time-out passes.
  void Dispatch(Request request);
  void OnAnswer(Reply reply);
  // malformed: the request could not be read; answer and close.
  void Respond(Reply reply, bool malformed = false);
  void OnWrite(beast::error_code ec, bool keep);
  void Close();

  Server::Impl* const server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<DiscardBody>> parser_;
  std::optional<beast::http::response<beast::http::string_body>> response_;
  // Runs while an answer is awaited: keeps the connection alive and closes
  // it at the write deadline.
  net::steady_timer answer_timer_;
  bool awaiting_ = false;
  Clock::time_point accepted_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  uint64_t id_ = 0;
  bool registered_ = false;
  bool idle_ = false;
  uint64_t idle_place_ = 0;
  bool closed_ = false;
};

}  // namespace http

#endif  // TARN_HTTP_SESSION_H_
