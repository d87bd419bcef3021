/*
 * Polls a condition against a steady-clock deadline, and finds a free port by briefly binding one.
 */
#include "process/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

namespace process {

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Tested after the condition, so even a zero timeout evaluates it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int FreePort() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // Port 0 lets the kernel choose; returning destroys the acceptor, which releases the port.
  ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace process
