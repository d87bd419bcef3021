/*
 * Loads an HTTP server with POST requests over a fixed set of keep-alive connections and records a
 * latency for each answer. Each connection is a chain of callbacks (connect, write, read, write
 * again) whose handlers hold a shared pointer to the session, so a session lives as long as it has
 * an operation pending. The sessions add to one shared result without a lock, which works because
 * a single thread runs the io_context. The run ends when no chain has anything left to do.
 */
#include "auth_load.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One keep-alive connection: write a request, read its answer, repeat
// until the deadline.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, const AuthLoad& load, size_t first,
          Clock::time_point deadline, AuthResult* result)
      : stream_(io),
        load_(load),
        next_(first),
        deadline_(deadline),
        result_(result) {}

  void Start(const tcp::endpoint& endpoint) {
    stream_.async_connect(endpoint,
                          [self = shared_from_this()](beast::error_code error) {
                            if (error) return self->Broken();
                            beast::get_lowest_layer(self->stream_)
                                .socket()
                                .set_option(tcp::no_delay(true));
                            self->DoWrite();
                          });
  }

 private:
  void DoWrite() {
    // The request is a member because async_write only refers to it until its handler runs. The 11
    // means HTTP/1.1.
    request_ = {http::verb::post, load_.targets[next_ % load_.targets.size()],
                11};
    // Sessions start at their own index and step by the connection count: with 64 connections,
    // session 3 sends targets 3, 67, 131 and so on, wrapping at the end of the list.
    next_ += load_.connections;
    request_.set(http::field::host, load_.host);
    request_.keep_alive(true);
    request_.content_length(0);
    sent_ = Clock::now();
    http::async_write(
        stream_, request_,
        [self = shared_from_this()](beast::error_code error, size_t) {
          if (error) return self->Broken();
          self->DoRead();
        });
  }

  void DoRead() {
    // The reader adds to the message it is given, so each answer needs an empty one. buffer_ is
    // kept, as it may hold bytes read past the last answer.
    response_ = {};
    http::async_read(
        stream_, buffer_, response_,
        [self = shared_from_this()](beast::error_code error, size_t) {
          if (error) return self->Broken();
          self->OnAnswer();
        });
  }

  void OnAnswer() {
    const Clock::time_point now = Clock::now();
    result_->latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(now - sent_).count());
    ++result_->answers;
    if (response_.result() != http::status::ok || response_.body() != "*ok*") {
      ++result_->refused;
    }
    // The deadline is checked only between requests, so a request already sent is still awaited
    // and timed.
    if (now < deadline_) DoWrite();
  }

  void Broken() {
    if (Clock::now() < deadline_) ++result_->broken;
  }

  beast::tcp_stream stream_;
  const AuthLoad& load_;
  size_t next_;
  Clock::time_point deadline_;
  AuthResult* result_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  Clock::time_point sent_;
};

}  // namespace

absl::StatusOr<AuthResult> RunAuthLoad(const AuthLoad& load) {
  if (load.targets.empty()) return absl::InvalidArgumentError("no targets");
  asio::io_context io;
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(load.host, error),
                         static_cast<unsigned short>(load.port));
  if (error) return absl::InvalidArgumentError("bad host " + load.host);
  AuthResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + load.duration;
  for (int i = 0; i < load.connections; ++i) {
    // The temporary pointer is dropped after Start; the pending connect handler then keeps the
    // session alive.
    std::make_shared<Session>(io, load, i, deadline, &result)->Start(endpoint);
  }
  io.run();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace bench
