// The held-/auth-lookups case of the soak: a hanging cache service holds
// many /auth lookups at once, then recovers. The agent's memory is read
// before, while they are held, and after they are answered, to show whether
// what the burst took comes back.
//
// Thread-safety: run by one thread; the servers it drives are thread-safe.
#ifndef TARN_BENCH_HELD_AUTH_H_
#define TARN_BENCH_HELD_AUTH_H_

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "devcache/devcache.h"
#include "node.h"

namespace bench {

// VmRSS of `pid` in MiB, 0 when unreadable.
double RssMiB(pid_t pid);

// Makes `cache` hang every account lookup, sends `count` POST /auth requests
// to 127.0.0.1:`port` (a connection each, all at once), waits until the
// cache service holds them, releases them, and reads the answers. Prints
// the agent's (`agent`) memory at each step and at 10 s and 30 s after.
// Returns false when fewer than `count` lookups were held or answered "*ok*".
bool RunHeldAuth(devcache::Server& cache, int port,
                 const std::vector<Account>& accounts, pid_t agent,
                 size_t count);

}  // namespace bench

#endif  // TARN_BENCH_HELD_AUTH_H_
