#include "backend/profiling/symbols.h"

#include <dlfcn.h>
#include <link.h>

namespace backend::profiling {

const char* SymbolNameAt(uintptr_t pc) {
  Dl_info info;
  void* extra = nullptr;
  if (pc == 0 || dladdr1(reinterpret_cast<void*>(pc), &info, &extra, RTLD_DL_SYMENT) == 0 ||
      info.dli_sname == nullptr || extra == nullptr) {
    return nullptr;
  }
  // dladdr names the nearest symbol below the address, which need not hold it.
  const auto* sym = static_cast<const ElfW(Sym)*>(extra);
  const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  if (pc < start || pc - start >= sym->st_size) return nullptr;
  return info.dli_sname;
}

}  // namespace backend::profiling
