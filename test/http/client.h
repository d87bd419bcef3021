// A plain HTTP/1.1 client over a blocking socket, for the HTTP tests:
// sends bytes as given and reads answers as the server wrote them.
#ifndef TARN_TEST_HTTP_CLIENT_H_
#define TARN_TEST_HTTP_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace http::testing {

struct Answer {
  std::string status_line;
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return write(fd_, bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads one answer (a HEAD answer has no body); empty when the
  // connection ends first or nothing comes within the timeout.
  std::optional<Answer> Read(
      bool head = false,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout)) return std::nullopt;
    }
    Answer answer;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    answer.status_line = head_text.substr(0, head_text.find("\r\n"));
    answer.status = std::stoi(head_text.substr(9, 3));
    size_t at = head_text.find("\r\n");
    while (at != std::string::npos) {
      size_t next = head_text.find("\r\n", at + 2);
      std::string line = head_text.substr(at + 2, next - at - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      answer.headers[name] = line.substr(colon + 2);
      at = next;
    }
    size_t length = head ? 0 : std::stoul(answer.headers["content-length"]);
    while (buffer_.size() < length) {
      if (!Fill(timeout)) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // True when the server closes the connection within the timeout.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return read(fd_, &c, 1) <= 0;
  }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// One request on a connection of its own.
inline std::optional<Answer> Exchange(int port, const std::string& request,
                                      bool head = false) {
  Connection c(port);
  if (!c.connected() || !c.Send(request)) return std::nullopt;
  return c.Read(head);
}

}  // namespace http::testing

#endif  // TARN_TEST_HTTP_CLIENT_H_
