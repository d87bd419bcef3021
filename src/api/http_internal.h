// Inner parts of the HTTP server shared by its two source files.
#ifndef TARN_API_HTTP_INTERNAL_H_
#define TARN_API_HTTP_INTERNAL_H_

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "api/http.h"

namespace api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class HttpSession;

// Outlives the server while answers are still on their way: an answer that
// comes after the server has gone is dropped here.
struct ReplyGate {
  std::mutex mu;
  bool open ABSL_GUARDED_BY(mu) = true;
  // Requests handed to the handler and not answered yet.
  std::atomic<size_t> pending{0};
};

struct HttpServer::Impl {
  Impl(std::string address, HttpHandler handler, HttpOptions options);

  // Registers a new connection; false when the server is shutting down.
  bool Add(const std::shared_ptr<HttpSession>& session, uint64_t* id);
  void Remove(uint64_t id);
  bool Drained() const ABSL_SHARED_LOCKS_REQUIRED(mu);
  void Accept();
  // On the network thread: close the listener, ask every connection to
  // close if idle.
  void BeginShutdown();

  const std::string address;
  const HttpHandler handler;
  const HttpOptions options;
  std::atomic<bool> shutting_down{false};
  std::atomic<int> port{0};
  const std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();

  mutable std::mutex mu;
  absl::flat_hash_map<uint64_t, std::weak_ptr<HttpSession>> sessions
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
  std::thread thread;
};

// A request body that is counted and thrown away.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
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
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, HttpServer::Impl* server);
  ~HttpSession();
  void Start();
  void CloseIfIdle();
  auto executor() { return stream_.get_executor(); }

 private:
  using Clock = std::chrono::steady_clock;
  void WaitRequest(bool first);
  void ReadRequest();
  void OnHeader(beast::error_code ec);
  // Hands the request to the handler; its answer comes back through
  // OnAnswer, or the connection closes when the write time-out passes.
  void Dispatch(HttpRequest request);
  void OnAnswer(HttpReply reply);
  // malformed: the request could not be read; answer and close.
  void Respond(HttpReply reply, bool malformed = false);
  void OnWrite(beast::error_code ec, bool keep);
  void Close();

  HttpServer::Impl* const server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DiscardBody>> parser_;
  std::optional<http::response<http::string_body>> response_;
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
  bool closed_ = false;
};

}  // namespace api

#endif  // TARN_API_HTTP_INTERNAL_H_
