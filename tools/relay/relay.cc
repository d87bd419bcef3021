/*
 * Runs an accept loop on one I/O thread and gives each accepted connection a Pipe to the target.
 * Start builds and binds an Impl before launching the thread; Stop ends the thread before
 * destroying it. Freeze crosses over by posting to the thread and waiting for the answer. The
 * counters live in Relay, so they carry on across a Stop and a new Start.
 */
#include "relay/relay.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <vector>

#include "relay/pipe.h"

namespace relay {

namespace asio = boost::asio;
using asio::ip::tcp;

// Everything here but the atomics is touched on the I/O thread only.
// Members are destroyed before the io_context they use.
class Relay::Impl {
 public:
  Impl(tcp::endpoint target, std::atomic<uint64_t>* accepted,
       std::atomic<uint64_t>* upstream_bytes)
      : target_(target), accepted_(accepted), upstream_bytes_(upstream_bytes) {}

  asio::io_context io;

  absl::Status Listen() {
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port, which port() reads back. Each step runs only if
    // the earlier ones succeeded, so `ec` holds the first failure.
    if (!ec) acceptor_.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return absl::UnavailableError("relay: " + ec.message());
    Accept();
    return absl::OkStatus();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  void Freeze() {
    for (const std::weak_ptr<Pipe>& weak : open_) {
      if (std::shared_ptr<Pipe> pipe = weak.lock()) {
        pipe->Freeze();
        // Freezing ends the operations that kept the pipe alive, so this reference is what now
        // holds its sockets open.
        frozen_.push_back(std::move(pipe));
      }
    }
    open_.clear();
  }

 private:
  // Keeps one accept pending: each success arms the next, and an error ends the loop.
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec,
                                  tcp::socket socket) {
      if (ec) return;  // closed
      ++*accepted_;
      auto pipe = std::make_shared<Pipe>(std::move(socket), upstream_bytes_);
      pipe->Start(target_);
      // Pipes that ended are dropped from the list as it is walked again.
      std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
      open_.push_back(pipe);
      Accept();
    });
  }

  const tcp::endpoint target_;
  std::atomic<uint64_t>* const accepted_;
  std::atomic<uint64_t>* const upstream_bytes_;
  // Keeps run() from returning when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_{
      io.get_executor()};
  tcp::acceptor acceptor_{io};
  // Weak, so a pipe whose operations have ended is freed without waiting for this list.
  std::vector<std::weak_ptr<Pipe>> open_;
  std::vector<std::shared_ptr<Pipe>> frozen_;  // held open until Stop
};

Relay::Relay() = default;

Relay::~Relay() { Stop(); }

absl::Status Relay::Start(const std::string& target) {
  if (impl_) return absl::FailedPreconditionError("relay: already running");
  const size_t colon = target.rfind(':');
  boost::system::error_code ec;
  const asio::ip::address host =
      asio::ip::make_address(target.substr(0, colon), ec);
  int port = 0;
  if (colon != std::string::npos) {
    port = std::atoi(target.c_str() + colon + 1);
  }
  if (ec || port <= 0 || port > 65535) {
    return absl::InvalidArgumentError("relay: bad target \"" + target + "\"");
  }
  // Held locally until it listens, so a failure leaves the relay stopped and Start can be tried
  // again.
  auto impl = std::make_unique<Impl>(
      tcp::endpoint(host, static_cast<unsigned short>(port)), &accepted_,
      &upstream_bytes_);
  if (absl::Status listening = impl->Listen(); !listening.ok()) {
    return listening;
  }
  target_ = "127.0.0.1:" + std::to_string(impl->port());
  impl_ = std::move(impl);
  io_thread_ = std::thread([io = &impl_->io] { io->run(); });
  return absl::OkStatus();
}

void Relay::Stop() {
  if (!impl_) return;
  // stop() makes run() return even with operations pending; without it the join would not end.
  impl_->io.stop();
  io_thread_.join();
  // With the thread gone, destroying the context drops the pending
  // operations, and with them every pipe and socket.
  impl_.reset();
}

void Relay::Freeze() {
  if (!impl_) return;
  std::promise<void> done;
  // Pipes belong to the I/O thread, so the work is done there. Calling this from that thread would
  // block forever, as it would wait for itself.
  asio::post(impl_->io, [this, &done] {
    impl_->Freeze();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace relay
