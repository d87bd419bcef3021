// A child process for process-level tests: the real binary, its standard
// output and error captured through pipes, every wait bounded.
#ifndef TARN_TEST_MAIN_CHILD_H_
#define TARN_TEST_MAIN_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarn_test {

class Child {
 public:
  // Starts `program` with argv[0] = program and the given arguments, in
  // this process's environment plus `env` ("NAME=value" entries, which
  // win over inherited ones of the same name).
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until standard output contains `text`; false on timeout or
  // when the output ends first.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout);
  // Until the child has a handler for `signal` (it catches it); false on
  // timeout or when the child has ended.
  bool WaitUntilCatching(int signal, std::chrono::milliseconds timeout);
  void Signal(int signal);
  // Reads all output and reaps the child. Returns the exit status, 128 +
  // the signal number when a signal ended it, or -1 on timeout (the child
  // is then killed).
  int Wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready, waiting at most until `deadline`; false once both
  // pipes have closed.
  bool Pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace tarn_test

#endif  // TARN_TEST_MAIN_CHILD_H_
