// A small HTTP/1.1 server: listener, connections, time-outs. It knows no
// routes of its own; its users hand it one handler (see router.h).
//
// One network thread runs every connection. The handler is called on it and
// must not block: it starts whatever the answer needs (a call to the cache
// service) and hands the answer over later, from any thread, and the answer
// goes back to the connection's strand. A connection carries one request at
// a time; its request body is never handed to the handler: after the answer
// a short body is read and thrown away so the connection can be reused, a
// long one closes the connection.
//
// Connections are bounded (Options::max_connections) and so is what each
// may buffer (Options::header_limit), so a client that opens many
// connections or sends long headers takes neither every descriptor nor much
// memory.
//
// Time limits, as a connection sees them: 5 s to read a whole request from
// its first byte (the first request: from the accept); the answer must be
// written within 10 s of the end of the request headers, or the connection
// is closed without one when that time is up; 15 s of idleness between
// requests.
//
// Thread-safety: Start, port and Shutdown may be called from any thread;
// Shutdown once. The handler is called concurrently with itself.
#ifndef TARN_HTTP_SERVER_H_
#define TARN_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace http {

// Valid for the handler's call only: a handler that answers later copies
// what it needs.
struct Request {
  std::string_view method;  // as written on the request line
  std::string_view target;  // as written on the request line
  // When the answer must have been written: the connection closes then,
  // and an answer that comes later is thrown away.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::time_point::max();
  // A handler whose answer waits on other work may leave here what stops
  // that work: it runs once, on the network thread, when the connection
  // closes before the answer came (its deadline passed, the peer left, the
  // server stopped). Null when no one would run it.
  std::function<void()>* on_close = nullptr;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Takes the answer to one request; call it once, from any thread.
using Respond = std::function<void(Reply)>;
// Starts the answer to one request; must not block.
using Handler = std::function<void(const Request&, Respond)>;

// The standard answers: "text/plain; charset=utf-8", "nosniff", the text and
// a line feed.
Reply ErrorReply(unsigned status, std::string text);

struct Options {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(15);
  // The request line and the headers together; larger get 431. Also the
  // most a connection ever buffers.
  size_t header_limit = 16 << 10;
  size_t body_drain_limit = 256 << 10;  // larger bodies close the connection
  // Requests handed to the handler and not answered yet; beyond: 503.
  size_t max_pending_requests = 4096;
  // Open connections. A connection accepted at the bound closes the one
  // that has been idle longest (waiting for a request); when none is idle
  // the new one is closed at once. Accepting never stops. 0: no bound.
  size_t max_connections = 0;
  // Called when a connection has been accepted and when it has closed, on
  // any thread; must not block. For counting the work under way.
  std::function<void()> on_open;
  std::function<void()> on_close;
};

class Server {
 public:
  Server(std::string address, Handler handler, Options options = {});
  // Stops the network thread; connections still open are dropped, and
  // answers that come later are thrown away.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address ("host:port", ":port", "[v6]:port"; an empty text is
  // every interface, port 80) and starts serving. The error reads
  // "listen tcp <address>: <reason>".
  absl::Status Start();
  // The bound port, 0 before a successful Start.
  int port() const;
  // Stops accepting, closes the listener and the idle connections, turns
  // keep-alive off and waits until every connection has closed or the
  // deadline has passed ("context deadline exceeded").
  absl::Status Shutdown(std::chrono::steady_clock::duration deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // TARN_HTTP_SERVER_H_
