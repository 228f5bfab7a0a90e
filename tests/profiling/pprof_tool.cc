/*
 * Hands a profile to go tool pprof and turns the text it prints into a RawProfile. The bytes go to
 * a file in a fresh temporary directory, the tool runs through a shell with its output captured,
 * and the directory is then removed. Failures travel as text with a fixed prefix, which ReadRaw
 * recognises and turns into nullopt.
 */
#include "pprof_tool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace profiling_test {
namespace {

// `status` receives the wait status from pclose, 0 for a clean exit, or -1 when the pipe could not
// be opened.
std::string Run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

bool HavePprof() {
  // A function-local static is initialised once, even with several threads calling.
  static const bool have = [] {
    int status = 0;
    Run("go version >/dev/null 2>&1", &status);
    return status == 0;
  }();
  return have;
}

std::string RunPprof(const std::string& profile, const std::string& args) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/vk-pprof-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "pprof failed: mkdtemp";
  const std::string file = std::string(dir) + "/profile.pb.gz";
  {
    // The scope closes the stream, so the whole profile is on disk before pprof opens the file.
    std::ofstream out(file, std::ios::binary);
    out << profile;
  }
  // pprof keeps its settings under HOME and writes temporary files to
  // PPROF_TMPDIR.
  const std::string cmd = "HOME=" + std::string(dir) + " PPROF_TMPDIR=" + dir +
                          " GOFLAGS= GOTOOLCHAIN=local go tool pprof " + args + " " + file +
                          " 2>&1";
  int status = 0;
  std::string out = Run(cmd, &status);
  std::filesystem::remove_all(dir);
  if (status != 0) return "pprof failed: " + out;
  return out;
}

std::optional<RawProfile> ReadRaw(const std::string& profile, std::string* error) {
  const std::string text = RunPprof(profile, "-raw -symbolize=none");
  if (text.starts_with("pprof failed:")) {
    if (error) *error = text;
    return std::nullopt;
  }
  RawProfile p;
  p.text = text;
  std::istringstream in(text);
  std::string line;
  // Headings are tested before the section, so they switch it from anywhere. Location lines are
  // not parsed and remain only in `text`.
  enum { kHead, kSampleTypes, kSamples, kLocations, kMappings } at = kHead;
  while (std::getline(in, line)) {
    if (line.starts_with("PeriodType: ")) {
      p.period_type = line.substr(12);
    } else if (line.starts_with("Period: ")) {
      p.period = std::stoll(line.substr(8));
    } else if (line == "Samples:") {
      at = kSampleTypes;
    } else if (line == "Locations") {
      at = kLocations;
    } else if (line == "Mappings") {
      at = kMappings;
    } else if (at == kSampleTypes) {
      p.sample_types = Words(line);
      at = kSamples;
    } else if (at == kSamples) {
      // Digits, blanks and minus signs alone before the first colon mark a sample: "8 786432: 1 2"
      // gives values {8, 786432} and locations {1, 2}. In "bytes:[98304]" a letter comes first, so
      // the line adds a label to the latest sample.
      const size_t colon = line.find(':');
      const size_t bracket = line.find('[');
      if (colon != std::string::npos && (bracket == std::string::npos || colon < bracket) &&
          line.find_first_not_of(" \t0123456789-:") > colon) {
        // "   v1   v2: loc loc ..."
        RawProfile::Sample s;
        for (const std::string& w : Words(line.substr(0, colon))) s.values.push_back(std::stoll(w));
        for (const std::string& w : Words(line.substr(colon + 1))) s.locations.push_back(std::stoull(w));
        p.samples.push_back(std::move(s));
      } else if (!p.samples.empty()) {
        // "        key:[value] key:[value]"
        size_t pos = 0;
        while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
          const size_t open = line.find(":[", pos);
          // A missing ":[" makes `close` npos too, so one check ends the loop for either missing
          // part.
          const size_t close = open == std::string::npos ? open : line.find(']', open);
          if (close == std::string::npos) break;
          p.samples.back().labels[line.substr(pos, open - pos)] =
              line.substr(open + 2, close - open - 2);
          pos = close + 1;
        }
      }
    } else if (at == kMappings && !line.empty()) {
      p.mappings.push_back(line);
    }
  }
  return p;
}

}  // namespace profiling_test
