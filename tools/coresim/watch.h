// What the coresim program shows and does while it runs, for the demo:
// users as they come and go, and made-up traffic for every user it holds.
#ifndef TARN_TOOLS_CORESIM_WATCH_H_
#define TARN_TOOLS_CORESIM_WATCH_H_

#include <cstdint>

#include "coresim/model.h"

namespace coresim {

struct WatchOptions {
  bool show_users = false;     // print users added and removed
  int64_t traffic = 0;         // bytes each way per user per second; 0: none
};

// Runs on a thread of its own until the process ends: once a second it
// compares the users of every inbound with the last look, prints the
// changes, and adds the traffic.
void StartWatch(Model* model, WatchOptions options);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_WATCH_H_
