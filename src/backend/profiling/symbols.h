// Names of program addresses from the dynamic symbol tables of the loaded
// objects (the executable exports its symbols when linked with -rdynamic).
#pragma once

#include <cstdint>

namespace backend::profiling {

// The (mangled) name of the dynamic symbol whose extent holds `pc`, or
// nullptr when no symbol does. The name lives as long as its object stays
// loaded. Safe for concurrent use.
const char* SymbolNameAt(uintptr_t pc);

}  // namespace backend::profiling
