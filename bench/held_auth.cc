/*
 * Sends a burst of /auth requests to the agent while the cache service hangs its account lookups,
 * then lets them go and samples the agent's resident memory at each stage. The requests travel
 * over raw blocking sockets, so one thread can leave many connections open without a client
 * library adding its own work. The descriptors from the sending loop stay open through the hold
 * and are read and closed only after the release. The result depends on both counts: lookups seen
 * held by the cache, and answers read back from the agent.
 */
#include "held_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "process/proc.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Connects to the agent and sends one POST /auth for `account` without
// waiting for the answer; -1 when either fails.
int SendAuth(int port, const Account& account) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "POST /auth?username=" + account.username +
      "&password=" + account.password +
      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A short write counts as a failure too, since the agent would keep waiting for the rest of the
  // request.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, request.data(), request.size()) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` until the agent closes it or `deadline`; true when the answer
// was "*ok*". Closes `fd`.
bool ReadAnswer(int fd, Clock::time_point deadline) {
  std::string answer;
  char chunk[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // The time left is worked out anew on each pass, so the deadline bounds the whole answer and
    // not each read. Less than 1 ms left truncates to 0 and ends the loop.
    pollfd wanted{fd, POLLIN, 0};
    if (left.count() <= 0 ||
        poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return answer.find("*ok*") != std::string::npos;
}

// Polls `cache` until it holds `count` calls or they stop coming (2 s with
// no new one, after the first); returns how many it holds.
size_t WaitHeld(const devcache::Server& cache, size_t count) {
  size_t held = 0;
  auto last_change = Clock::now();
  // The 60 s limit covers the case where no call ever arrives, because the 2 s stall rule applies
  // only once something is held.
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    const size_t now = cache.HungCalls();
    if (now != held) last_change = Clock::now();
    held = now;
    if (held >= count ||
        (held > 0 && Clock::now() - last_change > std::chrono::seconds(2))) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return held;
}

// Each pending request keeps a descriptor open in this process, so the soft limit is lifted to the
// hard one. A failure is ignored here: socket() then fails for the excess requests and the final
// count falls short.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void PrintRss(const char* step, pid_t agent) {
  std::printf("held-auth %-28s %10.1f MiB\n", step, RssMiB(agent));
  std::fflush(stdout);
}

}  // namespace

double RssMiB(pid_t pid) {
  const long kib = process::MemoryKiB(pid, "VmRSS:");
  return kib < 0 ? 0 : kib / 1024.0;
}

bool RunHeldAuth(devcache::Server& cache, int port,
                 const std::vector<Account>& accounts, pid_t agent,
                 size_t count) {
  RaiseDescriptorLimit();
  PrintRss("before", agent);
  cache.SetFault("GetAccount", devcache::Fault::Hang());
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    // Accounts are reused in turn when count exceeds their number: with 3 accounts, request 4 uses
    // index 1. The list must not be empty unless count is 0.
    if (int fd = SendAuth(port, accounts[i % accounts.size()]); fd >= 0) {
      fds.push_back(fd);
    }
  }
  const size_t held = WaitHeld(cache, count);
  std::printf("held-auth %zu sent, %zu held\n", fds.size(), held);
  PrintRss("held", agent);
  // The fault goes first, so that lookups arriving during the release are answered instead of
  // being hung again.
  cache.ClearFaults();
  cache.ReleaseHung();
  // All answers share this one deadline. Once it has passed, the remaining sockets are closed
  // unread and count as not ok.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  size_t ok = 0;
  for (int fd : fds) ok += ReadAnswer(fd, deadline) ? 1 : 0;
  std::printf("held-auth %zu answered *ok*\n", ok);
  PrintRss("answered", agent);
  const auto answered = Clock::now();
  std::this_thread::sleep_until(answered + std::chrono::seconds(10));
  PrintRss("10 s after", agent);
  // Measured from the same instant as the 10 s sample, so this waits about 20 s more.
  std::this_thread::sleep_until(answered + std::chrono::seconds(30));
  PrintRss("30 s after", agent);
  return held >= count && ok >= count;
}

}  // namespace bench
