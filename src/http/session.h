// Inner parts of the HTTP server shared by its two source files: the
// server's state and one connection.
#ifndef TARN_HTTP_SESSION_H_
#define TARN_HTTP_SESSION_H_

// Boost 1.74's Asio uses std::exchange without including <utility>.
// clang-format off
#include <utility>
// clang-format on

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "http/server.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

class Session;

// Every connection runs on the one network thread, so no step needs a
// strand, and the time limits are deadlines that one sweep of the network
// thread checks a few times a second rather than a timer per step: a
// request then costs no timer to set and none to cancel. The executor is
// named rather than type-erased (net::any_io_executor), which every
// asynchronous step would copy and wrap anew.
using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;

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
  // Before a new connection starts: at the bound, closes the connection
  // idle longest; false when none is idle (refuse the new one).
  bool MakeRoom();
  bool Drained() const ABSL_SHARED_LOCKS_REQUIRED(mu);
  void Accept();
  // Closes the connections whose deadline has passed, then waits for the
  // next sweep.
  void Sweep();
  // On the network thread: close the listener, close every idle connection.
  void BeginShutdown();
  // The open connections (on the network thread).
  std::vector<std::shared_ptr<Session>> Sessions() const;

  const std::string address;
  const Handler handler;
  const Options options;
  // How often deadlines are checked: an eighth of the shortest time limit,
  // from 10 ms to 250 ms.
  const std::chrono::steady_clock::duration sweep_period;
  std::atomic<bool> shutting_down{false};
  std::atomic<int> port{0};
  const std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();

  mutable std::mutex mu;
  absl::flat_hash_map<uint64_t, std::weak_ptr<Session>> sessions
      ABSL_GUARDED_BY(mu);
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  bool listener_closed ABSL_GUARDED_BY(mu) = false;
  std::condition_variable drained;  // Drained may have become true

  // Declared after the registry: destroying the context destroys the
  // sessions its handlers hold, and they unregister themselves.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  std::optional<net::steady_timer> sweep;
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

// One connection. Every step runs on the network thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(Socket socket, Server::Impl* server);
  ~Session();
  void Start();
  void CloseIfIdle();
  // Closes the connection when its deadline has passed.
  void CloseIfLate(Clock::time_point now);
  bool idle() const { return idle_; }
  Clock::time_point idle_since() const { return idle_since_; }

 private:
  // The request's header fields live in the connection's own arena, given
  // back whole for the next request: reading them takes no heap.
  using Fields = std::pmr::polymorphic_allocator<char>;
  using Parser = beast::http::request_parser<DiscardBody, Fields>;

  void WaitRequest(bool first);
  void ReadRequest();
  void OnHeader(beast::error_code ec);
  // Hands the request to the handler; its answer comes back through
  // OnAnswer, or the connection closes when the write deadline passes.
  void Dispatch(Request request);
  void OnAnswer(Reply reply);
  // malformed: the request could not be read; answer and close.
  void Respond(Reply reply, bool malformed = false);
  void OnWrite(beast::error_code ec, bool keep);
  void Close();

  Server::Impl* const server_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::array<std::byte, 2048> arena_bytes_;
  std::pmr::monotonic_buffer_resource arena_;
  std::optional<Parser> parser_;
  std::string answer_;  // the answer's bytes as written, kept for the next
  // Set while an answer is awaited: the connection's own reference, so
  // that nothing but the answer or its deadline ends it.
  std::shared_ptr<Session> awaiting_;
  // What the handler left to stop the work behind an awaited answer.
  std::function<void()> on_close_;
  // When the step under way runs out of time; max: none.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point accepted_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  Clock::time_point idle_since_;
  uint64_t id_ = 0;
  bool registered_ = false;
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace http

#endif  // TARN_HTTP_SESSION_H_
