// The shared objects an ELF file names as needed, for the tests of what the
// plugin executable loads at start.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// The "(NEEDED)" lines of `readelf -d path`; empty when readelf cannot run.
inline std::string NeededLibraries(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("readelf -d '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    if (std::string(line).find("(NEEDED)") != std::string::npos) out += line;
  }
  ::pclose(p);
  return out;
}

}  // namespace testsupport
