#include "http/session.h"

#include <ctime>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"

namespace http {
namespace {

// What a connection's idle wait reads into; the buffer keeps this much
// between requests.
constexpr size_t kIdleRead = 4096;

// The Date header's text, made once a second: every answer of that second
// carries the same.
std::string_view DateNow() {
  thread_local std::time_t made = -1;
  thread_local char text[64];
  thread_local size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    made = now;
  }
  return std::string_view(text, size);
}

// The answer's bytes: the status line, the reply's headers, Date,
// Content-Length and, where the version's default is not what happens,
// Connection; then the body, unless the request was a HEAD.
void WriteAnswer(const Reply& reply, unsigned version, bool keep, bool head,
                 std::string* out) {
  const auto reason = beast::http::obsolete_reason(
      static_cast<beast::http::status>(reply.status));
  out->clear();
  absl::StrAppend(out, "HTTP/", version / 10, ".", version % 10, " ",
                  reply.status, " ");
  out->append(reason.data(), reason.size());
  out->append("\r\n");
  for (const auto& [name, value] : reply.headers) {
    absl::StrAppend(out, name, ": ", value, "\r\n");
  }
  out->append("Date: ");
  out->append(DateNow());
  absl::StrAppend(out, "\r\nContent-Length: ", reply.body.size(), "\r\n");
  if (version >= 11 && !keep) out->append("Connection: close\r\n");
  if (version < 11 && keep) out->append("Connection: keep-alive\r\n");
  out->append("\r\n");
  if (!head) out->append(reply.body);
}

}  // namespace

Session::Session(Socket socket, Server::Impl* server)
    : server_(server),
      socket_(std::move(socket)),
      // A little past the header limit, so the parser sees the limit passed
      // (431) before the buffer is full.
      buffer_(server->options.header_limit + 1024),
      arena_(arena_bytes_.data(), arena_bytes_.size()) {}

Session::~Session() {
  if (registered_) server_->Remove(id_);
}

void Session::Start() {
  accepted_ = Clock::now();
  registered_ = server_->Add(shared_from_this(), &id_);
  if (!registered_) return Close();
  WaitRequest(true);
}

void Session::CloseIfIdle() {
  if (idle_) Close();
}

void Session::CloseIfLate(Clock::time_point now) {
  if (now >= deadline_) Close();
}

// Waits for the first byte of the next request. Until it comes the
// connection is idle, and a shutdown closes it at once.
void Session::WaitRequest(bool first) {
  if (buffer_.size() > 0) {  // a pipelined request is already here
    read_deadline_ = Clock::now() + server_->options.read_timeout;
    return ReadRequest();
  }
  if (server_->shutting_down) return Close();
  // Idle, it keeps only what the next read needs: a long request's room is
  // given back, the usual one is kept, not freed and taken again per request.
  if (buffer_.capacity() > kIdleRead) buffer_.shrink_to_fit();
  idle_ = true;
  idle_since_ = Clock::now();
  deadline_ = first ? accepted_ + server_->options.read_timeout
                    : idle_since_ + server_->options.idle_timeout;
  socket_.async_read_some(
      buffer_.prepare(kIdleRead),
      [self = shared_from_this(), first](beast::error_code ec, size_t n) {
        self->idle_ = false;
        if (ec || self->closed_) return self->Close();
        self->buffer_.commit(n);
        self->read_deadline_ = (first ? self->accepted_ : Clock::now()) +
                               self->server_->options.read_timeout;
        self->ReadRequest();
      });
}

void Session::ReadRequest() {
  // The last request's fields go with its parser; their arena is whole
  // again for this one.
  parser_.reset();
  arena_.release();
  parser_.emplace(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(Fields(&arena_)));
  parser_->header_limit(
      static_cast<std::uint32_t>(server_->options.header_limit));
  // No limit while the headers are read: a long body is no reason to
  // refuse an answer, only to close the connection after it.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  deadline_ = read_deadline_;
  beast::http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) {
        self->OnHeader(ec);
      });
}

void Session::OnHeader(beast::error_code ec) {
  if (closed_) return;
  if (ec == beast::http::error::header_limit ||
      ec == beast::http::error::buffer_overflow) {
    write_deadline_ = Clock::now() + server_->options.write_timeout;
    return Respond(ErrorReply(431, "431 Request Header Fields Too Large"),
                   true);
  }
  const auto& parse_errors =
      beast::http::make_error_code(beast::http::error::end_of_stream)
          .category();
  if (ec && (ec == beast::http::error::end_of_stream ||
             ec == beast::http::error::partial_message ||
             &ec.category() != &parse_errors)) {
    return Close();  // the peer left, or the network failed
  }
  if (ec) {
    write_deadline_ = Clock::now() + server_->options.write_timeout;
    return Respond(ErrorReply(400, "400 Bad Request"), true);
  }
  write_deadline_ = Clock::now() + server_->options.write_timeout;
  const auto& request = parser_->get();
  const auto method = request.method_string();
  const auto target = request.target();
  Dispatch(Request{std::string_view(method.data(), method.size()),
                   std::string_view(target.data(), target.size())});
}

void Session::Dispatch(Request request) {
  const std::shared_ptr<ReplyGate>& gate = server_->gate;
  if (gate->pending.fetch_add(1) >= server_->options.max_pending_requests) {
    --gate->pending;
    return Respond(ErrorReply(503, "Service Unavailable"));
  }
  // Held by itself until the answer comes or the deadline closes it: the
  // answer holds the connection only weakly, and one that comes after the
  // close finds nothing to write to.
  awaiting_ = shared_from_this();
  deadline_ = write_deadline_;
  std::weak_ptr<Session> weak = weak_from_this();
  Server::Impl* server = server_;
  request.deadline = write_deadline_;
  request.on_close = &on_close_;
  server_->handler(request, [weak, gate, server](Reply reply) {
    --gate->pending;
    // An open gate means the network thread and its context still exist.
    std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    if (auto self = weak.lock()) {
      net::post(server->ioc,
                [self = std::move(self), reply = std::move(reply)]() mutable {
                  self->OnAnswer(std::move(reply));
                });
    }
  });
}

void Session::OnAnswer(Reply reply) {
  if (!awaiting_) return;  // closed at the write deadline
  on_close_ = nullptr;
  // Its own reference goes at the end of this step.
  std::shared_ptr<Session> self = std::move(awaiting_);
  Respond(std::move(reply));
}

void Session::Respond(Reply reply, bool malformed) {
  if (Clock::now() >= write_deadline_) return Close();  // too late to answer
  const bool parsed = !malformed && parser_->is_header_done();
  const auto& request = parser_->get();
  bool keep = parsed && request.keep_alive() && !server_->shutting_down;
  if (keep && !parser_->is_done()) {
    // A body too long to throw away in passing ends the connection.
    auto length = parser_->content_length();
    if (length && *length > server_->options.body_drain_limit) keep = false;
  }
  WriteAnswer(reply, parsed ? request.version() : 11, keep,
              parsed && request.method() == beast::http::verb::head, &answer_);
  deadline_ = write_deadline_;
  net::async_write(socket_, net::buffer(answer_),
                   [self = shared_from_this(), keep](beast::error_code ec,
                                                     size_t) {
                     self->OnWrite(ec, keep);
                   });
}

void Session::OnWrite(beast::error_code ec, bool keep) {
  if (ec || !keep || closed_) return Close();
  if (parser_->is_done()) return WaitRequest(false);
  parser_->body_limit(server_->options.body_drain_limit);
  deadline_ = read_deadline_;
  beast::http::async_read(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec || self->closed_) return self->Close();
        self->WaitRequest(false);
      });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  deadline_ = Clock::time_point::max();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  // No one waits for the answer any more: what it waits on may stop.
  std::function<void()> on_close = std::move(on_close_);
  on_close_ = nullptr;
  if (awaiting_ && on_close) on_close();
  // Last: this may be the connection's last reference but for the caller's.
  std::shared_ptr<Session> self = std::move(awaiting_);
}

}  // namespace http
