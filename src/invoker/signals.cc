// Stop signals of the process, through a pipe written by the handler.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "invoker/run.h"

namespace invoker {
namespace {

// The write end, read by the handler; -1 until Catch.
std::atomic<int> signal_pipe_in{-1};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: once the pipe is full, later signals are simply dropped.
  (void)!::write(signal_pipe_in.load(), &byte, 1);
  errno = saved;
}

class ProcessStopSignals : public StopSignals {
 public:
  void Catch() override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    out_ = fds[0];
    signal_pipe_in.store(fds[1]);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }

  int Wait() override {
    unsigned char byte = 0;
    while (::read(out_, &byte, 1) != 1) {
      if (errno != EINTR) std::abort();
    }
    return byte;
  }

 private:
  int out_ = -1;
};

}  // namespace

std::unique_ptr<StopSignals> NewProcessStopSignals() {
  return std::make_unique<ProcessStopSignals>();
}

}  // namespace invoker
