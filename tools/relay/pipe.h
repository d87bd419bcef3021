// One relayed connection: the accepted client socket, the socket to the
// target, and the bytes pumped each way. Lives on the relay's I/O thread;
// every method is called there.
#ifndef TARN_TOOLS_RELAY_PIPE_H_
#define TARN_TOOLS_RELAY_PIPE_H_

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

namespace relay {

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // `upstream_bytes` counts what reaches the target; it must outlive the
  // pipe.
  Pipe(boost::asio::ip::tcp::socket client,
       std::atomic<uint64_t>* upstream_bytes);

  // Connects to `target`, then forwards both ways until either side ends,
  // which closes both sockets. The pending operations hold the pipe.
  void Start(const boost::asio::ip::tcp::endpoint& target);
  // Stops forwarding for good and keeps both sockets open: nothing more is
  // read, what is being written is abandoned. The caller must hold the pipe
  // from now on (no operation does).
  void Freeze();

 private:
  struct Direction {
    boost::asio::ip::tcp::socket* from;
    boost::asio::ip::tcp::socket* to;
    bool upstream;
    std::array<char, 16384> buffer;
  };

  void Read(Direction& d);
  void Write(Direction& d, size_t n);
  void Close();

  boost::asio::ip::tcp::socket client_;
  boost::asio::ip::tcp::socket server_;
  std::atomic<uint64_t>* const upstream_bytes_;
  Direction up_{&client_, &server_, true, {}};
  Direction down_{&server_, &client_, false, {}};
  bool frozen_ = false;
};

}  // namespace relay

#endif  // TARN_TOOLS_RELAY_PIPE_H_
