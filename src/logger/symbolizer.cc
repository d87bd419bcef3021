#include "logger/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"

// libbacktrace ships with GCC, its header in GCC's own include folder, which
// other compilers (clang, for the fuzz build) do not search: then the few
// functions used here are declared as the header declares them.
#if __has_include(<backtrace.h>)
#include <backtrace.h>
#else
extern "C" {
struct backtrace_state;
typedef void (*backtrace_error_callback)(void* data, const char* msg,
                                         int errnum);
typedef int (*backtrace_full_callback)(void* data, uintptr_t pc,
                                       const char* filename, int lineno,
                                       const char* function);
typedef void (*backtrace_syminfo_callback)(void* data, uintptr_t pc,
                                           const char* symname,
                                           uintptr_t symval, uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback,
                                        void* data);
int backtrace_pcinfo(backtrace_state* state, uintptr_t pc,
                     backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr,
                      backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}
#endif

namespace logger {
namespace {

void IgnoreError(void*, const char*, int) {}

// Names that are not mangled C++ names are kept as they are.
std::string Demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : name;
}

// Called once per source level of the address, the innermost inlined
// function first and the function the code really lies in last.
int TakeSourceLevel(void* data, uintptr_t, const char* file, int line,
                    const char* function) {
  auto& levels = *static_cast<std::vector<Symbol>*>(data);
  levels.push_back(Symbol{function != nullptr ? function : "",
                          file != nullptr ? file : "", line});
  return 0;
}

void TakeTableSymbol(void* data, uintptr_t, const char* name, uintptr_t,
                     uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = name;
}

// The dynamic symbol table, through the dynamic linker; only a symbol whose
// extent holds the address counts, since the nearest one below it may belong
// to another function.
std::string DynamicSymbol(uintptr_t pc) {
  Dl_info info{};
  void* extra = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, &extra, RTLD_DL_SYMENT) ==
          0 ||
      info.dli_sname == nullptr || extra == nullptr) {
    return {};
  }
  const auto* entry = static_cast<const ElfW(Sym)*>(extra);
  const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  if (pc < start || pc >= start + entry->st_size) return {};
  return info.dli_sname;
}

class Symbolizer {
 public:
  std::vector<Symbol> Resolve(uintptr_t pc) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = cache_.find(pc);
    if (found != cache_.end()) return found->second;
    return cache_.emplace(pc, Load(pc)).first->second;
  }

  std::size_t resolved() {
    std::lock_guard<std::mutex> lock(mu_);
    return cache_.size();
  }

 private:
  std::vector<Symbol> Load(uintptr_t pc) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // One state for the process, made on first use; threaded, although
    // the lock serializes its users anyway.
    if (state_ == nullptr && !state_failed_) {
      state_ = ::backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
      state_failed_ = state_ == nullptr;
    }
    std::vector<Symbol> levels;
    std::string table_name;
    if (state_ != nullptr) {
      ::backtrace_pcinfo(state_, pc, TakeSourceLevel, IgnoreError, &levels);
      ::backtrace_syminfo(state_, pc, TakeTableSymbol, IgnoreError,
                          &table_name);
    }
    if (table_name.empty()) table_name = DynamicSymbol(pc);
    if (levels.empty()) levels.emplace_back();
    // The debug information names a function by its short name; the symbol
    // table has the full, qualified one of the function the code lies in.
    Symbol& outermost = levels.back();
    if (!table_name.empty()) outermost.function = table_name;
    for (Symbol& level : levels) level.function = Demangle(level.function);
    return levels;
  }

  std::mutex mu_;
  backtrace_state* state_ ABSL_GUARDED_BY(mu_) = nullptr;  // never freed
  bool state_failed_ ABSL_GUARDED_BY(mu_) = false;
  std::unordered_map<uintptr_t, std::vector<Symbol>> cache_
      ABSL_GUARDED_BY(mu_);
};

// Never destroyed: threads may log while the process ends.
Symbolizer& Shared() {
  static Symbolizer* const symbolizer = new Symbolizer;
  return *symbolizer;
}

}  // namespace

std::vector<Symbol> Symbolize(std::uintptr_t pc) {
  return Shared().Resolve(pc);
}

std::size_t SymbolizedAddresses() { return Shared().resolved(); }

}  // namespace logger
