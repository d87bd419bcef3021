/*
 * Start resolves and binds the address, arms the accept and sweep loops, then launches the one
 * thread that runs them. Sessions enter the registry through Add and leave through Remove, both
 * under mu, which also guards listener_closed, so Drained tests the two together. Shutdown posts
 * BeginShutdown to the thread and waits for Drained; the destructor closes the reply gate, stops
 * and joins the thread, then closes the sessions still there.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "http/session.h"

namespace http {
namespace {

absl::Status ListenError(std::string_view address, std::string_view reason) {
  return absl::UnavailableError(absl::StrCat(
      "listen tcp ", std::string(address), ": ", std::string(reason)));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", ":port" or "[v6]:port"; an empty text is ":80".
absl::StatusOr<HostPort> SplitHostPort(std::string_view address) {
  if (address.empty()) return HostPort{"", "80"};
  auto fail = [&](std::string_view why) {
    return absl::InvalidArgumentError(absl::StrCat(
        "listen tcp: address ", std::string(address), ": ", std::string(why)));
  };
  // The last colon, so that a bracketed IPv6 host keeps its own: "[::1]:80" splits into "[::1]"
  // and "80". Unbracketed, "::1:80" leaves the host "::1", which is refused below.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (address.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return fail("missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  // Port 0 makes bind take a free port; Start reads the real one back from the acceptor.
  if (port.empty()) port = "0";
  return HostPort{std::string(host), std::string(port)};
}

absl::StatusOr<tcp::endpoint> Resolve(net::io_context& ioc,
                                      const std::string& address) {
  auto parts = SplitHostPort(address);
  if (!parts.ok()) return parts.status();
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  bool wildcard = parts->host.empty();
  auto results = resolver.resolve(wildcard ? "0.0.0.0" : parts->host,
                                  parts->port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return ListenError(address, ec ? ec.message() : "no address");
  }
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  // For an empty host the lookup served only to turn the port into a number. The address becomes
  // "::", which Start opens for both families or swaps for the IPv4 wildcard.
  if (wildcard)
    chosen = tcp::endpoint(net::ip::address_v6::any(), chosen.port());
  return chosen;
}

}  // namespace

Reply ErrorReply(unsigned status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = std::move(text);
  reply.body.push_back('\n');
  return reply;
}

namespace {

// The default limits give 5 s / 8 = 625 ms, cut to 250 ms; a shortest limit of 40 ms gives 5 ms,
// raised to 10 ms. A deadline is noticed only at a sweep, so a connection can outlive it by about
// this long.
std::chrono::steady_clock::duration SweepPeriod(const Options& options) {
  const auto shortest = std::min(
      {options.read_timeout, options.write_timeout, options.idle_timeout});
  return std::clamp<std::chrono::steady_clock::duration>(
      shortest / 8, std::chrono::milliseconds(10),
      std::chrono::milliseconds(250));
}

}  // namespace

Server::Impl::Impl(std::string address, Handler handler, Options options)
    : address(std::move(address)),
      handler(std::move(handler)),
      options(options),
      sweep_period(SweepPeriod(options)) {}

bool Server::Impl::Add(const std::shared_ptr<Session>& session, uint64_t* id) {
  bool registered;
  {
    std::lock_guard lock(mu);
    *id = next_id++;
    registered = !shutting_down;
    // One that came during Shutdown closes at once and never reaches
    // Remove: kept here, it would hold Shutdown until its deadline.
    if (registered) sessions.emplace(*id, session);
  }
  // Only a registered session reaches Remove, which reports the close.
  if (registered && options.on_open) options.on_open();
  return registered;
}

// Called from the session's destructor, so nobody may drop a last session reference while holding
// mu: this would lock it again.
void Server::Impl::Remove(uint64_t id) {
  {
    std::lock_guard lock(mu);
    sessions.erase(id);
    if (Drained()) drained.notify_all();
  }
  if (options.on_close) options.on_close();
}

// Strong references are collected under mu and used after it is released, so a caller may close
// sessions and let them be destroyed. A session already being destroyed no longer locks and is
// left out.
std::vector<std::shared_ptr<Session>> Server::Impl::Sessions() const {
  std::vector<std::shared_ptr<Session>> open;
  std::lock_guard lock(mu);
  open.reserve(sessions.size());
  for (const auto& [id, weak] : sessions) {
    if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  return open;
}

bool Server::Impl::MakeRoom() {
  {
    std::lock_guard lock(mu);
    if (options.max_connections == 0 ||
        sessions.size() < options.max_connections) {
      return true;
    }
  }
  // At the bound, which is rare: the connection idle longest goes.
  std::shared_ptr<Session> oldest;
  for (std::shared_ptr<Session>& session : Sessions()) {
    if (session->idle() &&
        (!oldest || session->idle_since() < oldest->idle_since())) {
      oldest = std::move(session);
    }
  }
  if (!oldest) return false;
  // Closing clears the idle mark at once, but the registry entry goes only with the session
  // itself. Another accept before then therefore picks a different connection.
  oldest->CloseIfIdle();
  return true;
}

bool Server::Impl::Drained() const {
  return listener_closed && sessions.empty();
}

void Server::Impl::Accept() {
  acceptor->async_accept(ioc, [this](beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || shutting_down) return;
    if (ec) {  // out of descriptors, most likely: try again shortly
      // The pause keeps a lasting failure from spinning the network thread.
      retry->expires_after(std::chrono::milliseconds(50));
      retry->async_wait([this](beast::error_code ec) {
        if (!ec && !shutting_down) Accept();
      });
      return;
    }
    if (MakeRoom()) {
      // The temporary reference lasts through Start. After that the handler of the pending read
      // keeps the session alive, since the registry holds it only weakly.
      std::make_shared<Session>(std::move(socket), this)->Start();
    } else {
      beast::error_code ignored;
      socket.close(ignored);  // every connection is busy: refuse
    }
    Accept();
  });
}

void Server::Impl::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  for (const std::shared_ptr<Session>& session : Sessions()) {
    session->CloseIfLate(now);
  }
  // The loop goes on during Shutdown, so busy connections still end at their deadlines.
  sweep->expires_after(sweep_period);
  sweep->async_wait([this](beast::error_code ec) {
    if (!ec) Sweep();
  });
}

void Server::Impl::BeginShutdown() {
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (retry) retry->cancel();
  {
    // Without open sessions nothing would call Remove later, so the waiter must be woken here;
    // otherwise the last Remove does it.
    std::lock_guard lock(mu);
    listener_closed = true;
    if (Drained()) drained.notify_all();
  }
  for (const std::shared_ptr<Session>& session : Sessions()) {
    session->CloseIfIdle();
  }
}

Server::Server(std::string address, Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler),
                                   options)) {}

Server::~Server() {
  impl_->shutting_down = true;
  {
    // Taking the lock waits for an answer that is just being posted. Later answers find the gate
    // closed and return before they touch the context.
    std::lock_guard lock(impl_->gate->mu);
    impl_->gate->open = false;
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // No thread runs them now: connections that await an answer, which holds
  // them, let go of themselves before their context goes.
  for (const std::shared_ptr<Session>& session : impl_->Sessions()) {
    // The largest time point is at or past any deadline, so this closes every session.
    session->CloseIfLate(std::chrono::steady_clock::time_point::max());
  }
}

absl::Status Server::Start() {
  auto endpoint = Resolve(impl_->ioc, impl_->address);
  if (!endpoint.ok()) return endpoint.status();
  auto& acceptor = impl_->acceptor.emplace(impl_->ioc);
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // A host that cannot open an IPv6 socket gets the IPv4 wildcard on the same port.
  if (ec && endpoint->address().is_v6() &&
      endpoint->address().to_v6().is_unspecified()) {
    *endpoint = tcp::endpoint(net::ip::address_v4::any(), endpoint->port());
    ec = {};
    acceptor.open(endpoint->protocol(), ec);
  } else if (!ec && endpoint->protocol() == tcp::v6()) {
    // Lets the IPv6 socket take IPv4 clients too. A failure here is dropped, and binding goes
    // ahead.
    acceptor.set_option(net::ip::v6_only(false), ec);
    ec = {};
  }
  if (ec) return ListenError(impl_->address, "socket: " + ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return ListenError(impl_->address, "bind: " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(impl_->address, "listen: " + ec.message());
  impl_->port = acceptor.local_endpoint().port();
  impl_->retry.emplace(impl_->ioc);
  impl_->sweep.emplace(impl_->ioc);
  impl_->work.emplace(impl_->ioc.get_executor());
  // The first accept and sweep are armed before the thread exists, so nothing else touches this
  // state yet.
  impl_->Accept();
  impl_->Sweep();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return absl::OkStatus();
}

int Server::port() const { return impl_->port; }

absl::Status Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  // Set before the post, so answers written from now on already turn keep-alive off.
  impl_->shutting_down = true;
  if (!impl_->thread.joinable()) return absl::OkStatus();  // never served
  // The acceptor and the sessions belong to the network thread, so the closing is done there.
  net::post(impl_->ioc, [impl = impl_.get()] { impl->BeginShutdown(); });
  std::unique_lock lock(impl_->mu);
  // The condition is tested before waiting, so a drain that finished earlier is not missed. After
  // a time-out the remaining connections stay open.
  if (!impl_->drained.wait_for(
          lock, deadline, [impl = impl_.get()] { return impl->Drained(); })) {
    return absl::DeadlineExceededError("context deadline exceeded");
  }
  return absl::OkStatus();
}

}  // namespace http
