/*
 * Builds the pointer array for a child's environment: inherited entries whose names are not
 * overridden, then the added ones.
 */
#include "process/environment.h"

#include <string_view>

extern char** environ;

namespace process {

std::vector<char*> Environment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    // Comparing whole names keeps "PATH" from replacing "PATH_X". An entry without '=' is its own
    // name in full.
    const std::string_view name = inherited.substr(0, inherited.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      replaced = replaced || added.substr(0, added.find('=')) == name;
    }
    if (!replaced) env.push_back(*entry);
  }
  for (const std::string& added : extra) {
    env.push_back(const_cast<char*>(added.c_str()));
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace process
