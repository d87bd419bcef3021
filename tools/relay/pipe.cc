/*
 * Relays bytes between two sockets with one read-then-write loop per direction, started once the
 * target is connected. Each handler holds a shared_ptr to the pipe, which keeps it and its buffers
 * alive until no operation is pending.
 */
#include "relay/pipe.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace relay {

namespace asio = boost::asio;
using boost::system::error_code;

Pipe::Pipe(asio::ip::tcp::socket client, std::atomic<uint64_t>* upstream_bytes)
    : client_(std::move(client)),
      server_(client_.get_executor()),
      upstream_bytes_(upstream_bytes) {}

void Pipe::Start(const asio::ip::tcp::endpoint& target) {
  server_.async_connect(target, [self = shared_from_this()](error_code ec) {
    // Tested before `ec`: a cancelled operation reports an error, and treating that as a failure
    // would close the sockets Freeze keeps open.
    if (self->frozen_) return;
    if (ec) {
      self->Close();
      return;
    }
    self->Read(self->up_);
    self->Read(self->down_);
  });
}

void Pipe::Freeze() {
  frozen_ = true;
  error_code ignored;
  // Ends the pending operations without closing anything: their handlers
  // see frozen_ and stop.
  client_.cancel(ignored);
  server_.cancel(ignored);
}

void Pipe::Read(Direction& d) {
  d.from->async_read_some(
      asio::buffer(d.buffer),
      [self = shared_from_this(), &d](error_code ec, size_t n) {
        if (self->frozen_) return;
        if (ec) {
          self->Close();
          return;
        }
        // The next read starts only after this write completes, so one buffer per direction is
        // enough.
        self->Write(d, n);
      });
}

void Pipe::Write(Direction& d, size_t n) {
  asio::async_write(
      *d.to, asio::buffer(d.buffer.data(), n),
      [self = shared_from_this(), &d](error_code ec, size_t written) {
        // Counted before the other checks, so a partial write that failed or was cancelled is
        // included.
        if (d.upstream) *self->upstream_bytes_ += written;
        if (self->frozen_) return;
        if (ec) {
          self->Close();
          return;
        }
        self->Read(d);
      });
}

void Pipe::Close() {
  error_code ignored;
  client_.close(ignored);
  server_.close(ignored);
}

}  // namespace relay
