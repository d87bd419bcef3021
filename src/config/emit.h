// Writing a tree back out as YAML text.
#ifndef TARN_CONFIG_EMIT_H_
#define TARN_CONFIG_EMIT_H_

#include <string>

#include "config/node.h"

namespace config::yaml {

// Block-style YAML of the tree, mappings in their order, aliases written
// out in full. Reading the text back gives the same tree: each scalar keeps
// its kind (text that would read as another kind is quoted) and, when it is
// not text, the spelling it was written with. Text is written plain where
// YAML allows it, so that variables expanded into it afterwards are read by
// the rules of where they land. null gives "null".
std::string Emit(const NodePtr& root);

}  // namespace config::yaml

#endif  // TARN_CONFIG_EMIT_H_
