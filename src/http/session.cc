#include "http/session.h"

#include <ctime>
#include <limits>
#include <utility>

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

}  // namespace

Session::Session(Socket socket, Server::Impl* server)
    : server_(server),
      stream_(std::move(socket)),
      // A little past the header limit, so the parser sees the limit passed
      // (431) before the buffer is full.
      buffer_(server->options.header_limit + 1024),
      answer_timer_(stream_.get_executor()) {}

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

void Session::LeaveIdle() {
  if (!idle_) return;
  idle_ = false;
  server_->Busy(idle_place_);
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
  idle_place_ = server_->Idle(shared_from_this());
  if (first) {
    stream_.expires_at(accepted_ + server_->options.read_timeout);
  } else {
    stream_.expires_after(server_->options.idle_timeout);
  }
  stream_.async_read_some(
      buffer_.prepare(kIdleRead),
      [self = shared_from_this(), first](beast::error_code ec, size_t n) {
        self->LeaveIdle();
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->read_deadline_ = (first ? self->accepted_ : Clock::now()) +
                               self->server_->options.read_timeout;
        self->ReadRequest();
      });
}

void Session::ReadRequest() {
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(server_->options.header_limit));
  // No limit while the headers are read: a long body is no reason to
  // refuse an answer, only to close the connection after it.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_at(read_deadline_);
  beast::http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) {
        self->OnHeader(ec);
      });
}

void Session::OnHeader(beast::error_code ec) {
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
             ec == beast::error::timeout || &ec.category() != &parse_errors)) {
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
  awaiting_ = true;
  answer_timer_.expires_at(write_deadline_);
  answer_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->awaiting_) return;  // answered in time
    self->awaiting_ = false;
    self->Close();
  });
  // The answer holds the connection weakly: the timer keeps it alive, and
  // an answer that comes after the close finds nothing to write to.
  std::weak_ptr<Session> weak = weak_from_this();
  server_->handler(request, [weak, gate](Reply reply) {
    --gate->pending;
    // An open gate means the network thread and its context still exist.
    std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    if (auto self = weak.lock()) {
      // The reference moves along, so the connection always ends on its
      // own thread.
      auto executor = self->executor();
      net::post(executor,
                [self = std::move(self), reply = std::move(reply)]() mutable {
                  self->OnAnswer(std::move(reply));
                });
    }
  });
}

void Session::OnAnswer(Reply reply) {
  if (!awaiting_) return;  // closed at the write deadline
  awaiting_ = false;
  answer_timer_.cancel();
  Respond(std::move(reply));
}

void Session::Respond(Reply reply, bool malformed) {
  if (Clock::now() >= write_deadline_) return Close();  // too late to answer
  bool parsed = !malformed && parser_->is_header_done();
  const auto& request = parser_->get();
  bool keep = parsed && request.keep_alive() && !server_->shutting_down;
  if (keep && !parser_->is_done()) {
    // A body too long to throw away in passing ends the connection.
    auto length = parser_->content_length();
    if (length && *length > server_->options.body_drain_limit) keep = false;
  }
  response_.emplace(static_cast<beast::http::status>(reply.status),
                    parsed ? request.version() : 11);
  for (auto& [name, value] : reply.headers) response_->set(name, value);
  const std::string_view date = DateNow();
  response_->set(beast::http::field::date,
                 beast::string_view(date.data(), date.size()));
  response_->body() = std::move(reply.body);
  response_->keep_alive(keep);
  response_->prepare_payload();
  if (parsed && request.method() == beast::http::verb::head)
    response_->body().clear();
  stream_.expires_at(write_deadline_);
  beast::http::async_write(
      stream_, *response_,
      [self = shared_from_this(), keep](beast::error_code ec, size_t) {
        self->OnWrite(ec, keep);
      });
}

void Session::OnWrite(beast::error_code ec, bool keep) {
  response_.reset();
  if (ec || !keep) return Close();
  if (parser_->is_done()) return WaitRequest(false);
  parser_->body_limit(server_->options.body_drain_limit);
  stream_.expires_at(read_deadline_);
  beast::http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->WaitRequest(false);
      });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  LeaveIdle();
  awaiting_ = false;
  answer_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.close();
}

}  // namespace http
