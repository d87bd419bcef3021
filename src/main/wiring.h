// The wiring of the process: builds every component once, in a fixed order,
// and runs the lifecycle until a stop signal has been handled.
#ifndef TARN_MAIN_WIRING_H_
#define TARN_MAIN_WIRING_H_

namespace tarn {

// Reads the configuration from the path set by config::SetPath, builds the
// components and runs them. Returns the exit status (0 after a clean stop,
// 1 after a failed start or stop); a configuration that cannot be loaded
// ends the process with status 1 before anything runs.
int Serve();

}  // namespace tarn

#endif  // TARN_MAIN_WIRING_H_
