/*
 * Lists the executable mappings of the running process and finds the GNU build ID of each.
 * ProcessMappings drives the work: ParseProcMaps turns the kernel's text into mappings, the
 * dynamic loader then supplies the segments and notes of the loaded objects, and ReadBuildId opens
 * the mapped file when the loader gave no ID. Both sources of notes end in BuildIdInNotes. No
 * result is cached, so a call sees the objects loaded at that moment.
 */
#include "backend/profiling/mappings.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/strings.h"

namespace backend::profiling {
namespace {

// Rounds up to a multiple of 4, the padding of note names and descriptors: 5 gives 8, 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The build ID in a block of ELF notes; empty when there is none.
std::string BuildIdInNotes(const unsigned char* p, size_t n) {
  size_t at = 0;
  // `at` never passes n, because the size check below precedes each advance; otherwise this
  // unsigned subtraction would wrap.
  while (n - at >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) h;
    // Copied out because p need not be aligned for a note header.
    std::memcpy(&h, p + at, sizeof h);
    at += sizeof h;
    const size_t name = Align4(h.n_namesz), desc = Align4(h.n_descsz);
    // Subtracting name, already known to fit, keeps the second test from wrapping on a corrupt
    // size.
    if (name > n - at || desc > n - at - name) break;
    // The name size of 4 counts the terminating NUL, which memcmp compares too.
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(p + at, "GNU", 4) == 0) {
      // Takes the unpadded size, so that padding does not end up in the ID; 20 bytes give 40
      // digits.
      return core::HexLower({p + at + name, h.n_descsz});
    }
    at += name + desc;
  }
  return {};
}

// Accepts bare hex digits without "0x". Sixteen digits fill 64 bits exactly, so the shift loses
// nothing: "1f" goes 1, then 1 << 4 | 15 = 31. After a failure `out` may hold a partial value.
bool ParseHex(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    out = out << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// The next field of a maps line, separated by blanks.
std::string_view Field(std::string_view& line) {
  size_t b = line.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(b);
  size_t e = line.find(' ');
  std::string_view f = line.substr(0, e);
  line.remove_prefix(e == std::string_view::npos ? line.size() : e);
  return f;
}

struct LoadedObject {
  std::vector<std::pair<uint64_t, uint64_t>> segments;  // [start, limit)
  std::string build_id;
};

int CollectObject(dl_phdr_info* info, size_t, void* arg) {
  auto* out = static_cast<std::vector<LoadedObject>*>(arg);
  LoadedObject obj;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Program headers hold link-time addresses; adding the load base gives the address in this
    // process.
    const uint64_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      obj.segments.emplace_back(start, start + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && obj.build_id.empty()) {
      obj.build_id = BuildIdInNotes(reinterpret_cast<const unsigned char*>(start), ph.p_memsz);
    }
  }
  out->push_back(std::move(obj));
  // A non-zero result would end dl_iterate_phdr's walk before the remaining objects.
  return 0;
}

}  // namespace

std::vector<MemoryMapping> ParseProcMaps(std::string_view text) {
  std::vector<MemoryMapping> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    // Each call consumes the front of `line`, so the fields must be read in the order of the text.
    std::string_view range = Field(line), perms = Field(line), offset = Field(line);
    Field(line);  // device
    Field(line);  // inode
    size_t dash = range.find('-');
    MemoryMapping m;
    // In "r-xp" index 2 is the execute flag. Empty or reversed ranges are dropped as well.
    if (dash == std::string_view::npos || perms.size() < 4 || perms[2] != 'x' ||
        !ParseHex(range.substr(0, dash), m.start) || !ParseHex(range.substr(dash + 1), m.limit) ||
        !ParseHex(offset, m.offset) || m.limit <= m.start) {
      continue;
    }
    // The path is the whole rest of the line rather than one more Field, so a path with blanks in
    // it stays intact.
    size_t b = line.find_first_not_of(' ');
    if (b != std::string_view::npos) m.file = std::string(line.substr(b));
    out.push_back(std::move(m));
  }
  return out;
}

std::string ReadBuildId(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string id;
  ElfW(Ehdr) eh;
  // Only 64-bit ELF files with the expected header size pass, since the loop reads the table as
  // ElfW(Phdr) entries; the count limit bounds the loop.
  if (pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_phentsize == sizeof(ElfW(Phdr)) && eh.e_phnum < 4096) {
    for (int i = 0; i < eh.e_phnum && id.empty(); ++i) {
      ElfW(Phdr) ph;
      if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
          static_cast<ssize_t>(sizeof ph)) {
        break;
      }
      // The 1 MiB limit bounds the buffer that a file's header can make this allocate.
      if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > (1u << 20)) continue;
      std::string notes(ph.p_filesz, '\0');
      if (pread(fd, notes.data(), notes.size(), static_cast<off_t>(ph.p_offset)) !=
          static_cast<ssize_t>(notes.size())) {
        // An unreadable note segment is passed over, while an unreadable program header above ends
        // the search.
        continue;
      }
      id = BuildIdInNotes(reinterpret_cast<const unsigned char*>(notes.data()), notes.size());
    }
  }
  close(fd);
  return id;
}

std::vector<MemoryMapping> ProcessMappings() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<MemoryMapping> mappings = ParseProcMaps(text.str());

  std::vector<LoadedObject> objects;
  dl_iterate_phdr(CollectObject, &objects);
  for (MemoryMapping& m : mappings) {
    for (const LoadedObject& obj : objects) {
      // Only the mapping's start address is tested, against half-open segments; the first object
      // that matches decides.
      bool inside = std::any_of(obj.segments.begin(), obj.segments.end(), [&](const auto& s) {
        return m.start >= s.first && m.start < s.second;
      });
      if (inside) {
        m.build_id = obj.build_id;
        break;
      }
    }
    // Names such as "[vdso]" are no paths, so the file is tried only for absolute names.
    if (m.build_id.empty() && !m.file.empty() && m.file[0] == '/') m.build_id = ReadBuildId(m.file);
  }

  char exe[4096];
  // readlink adds no terminator, hence the string built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const std::string self(exe, static_cast<size_t>(n));
    auto main = std::find_if(mappings.begin(), mappings.end(),
                             [&](const MemoryMapping& m) { return m.file == self; });
    // Moves one element to the front and keeps the order of the rest: A B M C becomes M A B C.
    // pprof readers take the first mapping for the main binary.
    if (main != mappings.end()) std::rotate(mappings.begin(), main, main + 1);
  }
  return mappings;
}

}  // namespace backend::profiling
