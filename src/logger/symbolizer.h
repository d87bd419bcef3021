// Names of code addresses: function, source file and line.
#ifndef TARN_LOGGER_SYMBOLIZER_H_
#define TARN_LOGGER_SYMBOLIZER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace logger {

// Where one code address stands in the source. Empty texts and line 0 for
// what is not known.
struct Symbol {
  std::string function;
  std::string file;
  int line = 0;
};

// The source levels of a code address of the running process: the
// innermost inlined function first, the function the code lies in last
// (always at least one level). For a return address pass the address minus
// one, so that the call itself is named rather than what follows it. The
// function the code lies in is named by its full, demangled name from the
// symbol table when there is one; inlined functions by their short name
// from the debug information. The first call loads
// the binary's debug information (once for the whole process, not once per
// thread); each distinct address is resolved once and then served from a
// cache, so a burst of stack traces from many threads costs little after
// the first. Without debug information (a stripped binary) the function is
// named from the symbol tables where they hold it.
//
// Thread-safe: may be called from any thread at once; resolutions are
// serialized under one lock. The memory it takes is kept for the life of the
// process and grows only with the number of distinct addresses seen.
std::vector<Symbol> Symbolize(std::uintptr_t pc);

// How many addresses have been resolved so far (not counting cache hits).
std::size_t SymbolizedAddresses();

}  // namespace logger

#endif  // TARN_LOGGER_SYMBOLIZER_H_
