// The relay of the fault tests: it forwards both ways, and a frozen
// connection forwards nothing and stays open while new ones still work.
#include "relay/relay.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "e2e/node.h"
#include "gtest/gtest.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Whether `socket` has something to read (data or its end) within `wait`.
bool Readable(tcp::socket& socket, std::chrono::milliseconds wait) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(wait.count())) == 1;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.open(tcp::v4());
    target_.bind({asio::ip::address_v4::loopback(), 0});
    target_.listen();
    ASSERT_TRUE(relay_
                    .Start("127.0.0.1:" +
                           std::to_string(target_.local_endpoint().port()))
                    .ok());
  }

  // A client connected through the relay, and the target's end of it.
  struct Link {
    tcp::socket client;
    tcp::socket server;
  };
  Link Connect() {
    tcp::socket client(io_);
    const std::string target = relay_.target();
    client.connect({asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(
                        std::stoi(target.substr(target.rfind(':') + 1)))});
    return {std::move(client), target_.accept()};
  }

  static std::string Pass(tcp::socket& from, tcp::socket& to,
                          const std::string& text) {
    asio::write(from, asio::buffer(text));
    std::string got(text.size(), '\0');
    asio::read(to, asio::buffer(got));
    return got;
  }

  asio::io_context io_;
  tcp::acceptor target_{io_};
  Relay relay_;
};

TEST_F(RelayTest, ForwardsBothWaysAndCountsWhatGoesUp) {
  Link link = Connect();
  EXPECT_EQ(Pass(link.client, link.server, "hello"), "hello");
  EXPECT_EQ(Pass(link.server, link.client, "back"), "back");
  // Counted once the write is done, which may be just after it arrived.
  EXPECT_TRUE(e2e::WaitUntil([&] { return relay_.UpstreamBytes() == 5; }, 5s));
  EXPECT_EQ(relay_.Accepted(), 1u);
  // The end of one side ends the other.
  link.server.close();
  EXPECT_TRUE(Readable(link.client, 5000ms));
  boost::system::error_code ec;
  char byte;
  link.client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(RelayTest, FrozenConnectionsForwardNothingAndStayOpen) {
  Link old = Connect();
  ASSERT_EQ(Pass(old.client, old.server, "a"), "a");
  relay_.Freeze();

  asio::write(old.client, asio::buffer(std::string("lost")));
  asio::write(old.server, asio::buffer(std::string("lost")));
  // Neither data nor an end comes through, either way.
  EXPECT_FALSE(Readable(old.server, 300ms));
  EXPECT_FALSE(Readable(old.client, 0ms));

  // A connection made after the freeze works.
  Link fresh = Connect();
  EXPECT_EQ(Pass(fresh.client, fresh.server, "new"), "new");
  EXPECT_EQ(Pass(fresh.server, fresh.client, "ok"), "ok");
  EXPECT_EQ(relay_.Accepted(), 2u);
  EXPECT_FALSE(Readable(old.server, 0ms));
}

}  // namespace
}  // namespace relay
