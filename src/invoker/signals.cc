// Stop signals of the process. SIGINT and SIGTERM are blocked in every
// thread and taken by one watcher thread with sigwait, so a signal never
// waits on a thread that sleeps in a library's system call; the watcher
// forwards it through a pipe once caught, and gives it its default action
// before that.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "invoker/run.h"

namespace invoker {
namespace {

// The write end of the stop pipe; -1 until Catch.
std::atomic<int> signal_pipe_in{-1};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Forward(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: once the pipe is full, later signals are simply dropped.
  (void)!::write(signal_pipe_in.load(), &byte, 1);
  errno = saved;
}

// What the signal would have done had nobody blocked it: the disposition is
// still the default, so unblocking it here and sending it again ends the
// process by this signal.
[[noreturn]] void DefaultAction(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached
}

void Watch() {
  const sigset_t set = StopSet();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    if (signal_pipe_in.load() < 0) DefaultAction(signal);
    Forward(signal);
  }
}

class ProcessStopSignals : public StopSignals {
 public:
  ProcessStopSignals() {
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Watch).detach();
  }

  void Catch() override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    out_ = fds[0];
    signal_pipe_in.store(fds[1]);
    // A thread that unblocks the signals again (a library may) gets them
    // through this handler, into the same pipe.
    struct sigaction action = {};
    action.sa_handler = Forward;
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
