// The memory mappings of the process, as a profile lists them so that its
// addresses can be symbolised: every executable mapping of /proc/self/maps,
// with the GNU build ID of the ELF object mapped there when it carries one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace backend::profiling {

struct MemoryMapping {
  uint64_t start = 0;
  uint64_t limit = 0;   // one past the last byte
  uint64_t offset = 0;  // file offset of `start`
  std::string file;     // path, or a name such as "[vdso]"; may be empty
  std::string build_id;  // lower-case hex; empty when unknown
};

// The executable mappings of a /proc/<pid>/maps text, in its order, without
// build IDs. Lines that do not parse are skipped.
std::vector<MemoryMapping> ParseProcMaps(std::string_view text);

// The GNU build ID (lower-case hex) in the notes of the ELF file at `path`;
// empty when the file is not ELF or has none.
std::string ReadBuildId(const std::string& path);

// The executable mappings of this process with their build IDs; the main
// executable's first mapping comes first. Safe for concurrent use.
std::vector<MemoryMapping> ProcessMappings();

}  // namespace backend::profiling
