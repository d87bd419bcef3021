// The environment a child process starts with.
#ifndef TARN_TOOLS_PROCESS_ENVIRONMENT_H_
#define TARN_TOOLS_PROCESS_ENVIRONMENT_H_

#include <string>
#include <vector>

namespace process {

// This process's environment with `extra` ("NAME=value" entries) added, an
// entry of `extra` replacing an inherited one of the same name; ends with
// the null pointer that exec wants. The pointers are into `extra` and
// environ, which must outlive the result.
std::vector<char*> Environment(const std::vector<std::string>& extra);

}  // namespace process

#endif  // TARN_TOOLS_PROCESS_ENVIRONMENT_H_
