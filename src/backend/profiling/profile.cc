/*
 * Encodes collected samples as a gzip-compressed pprof message. EncodeProfile fetches the current
 * mappings, SerializeProfile builds the protobuf from them and the samples, and Gzip compresses
 * the bytes. Strings, mappings and locations are each written once and referred to by number, so
 * the tables that hand out those numbers must stay in step with the message. Inconsistent samples
 * and zlib failures surface as exceptions.
 */
#include "backend/profiling/profile.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "pprof/profile.pb.h"

namespace backend::profiling {
namespace {

// Numbers the distinct strings of one message. The format wants the empty string at index 0, so
// the constructor enters it first; all other strings must go through Index too, or the numbers
// would no longer match the positions in the message.
class StringTable {
 public:
  explicit StringTable(perftools::profiles::Profile* p) : p_(p) { Index(""); }
  int64_t Index(const std::string& s) {
    // The size is read before the insertion, so a new string gets the next position: after the
    // empty string "cpu" gets 1, and a second "cpu" gets 1 again without being added.
    auto [it, added] = index_.emplace(s, static_cast<int64_t>(index_.size()));
    if (added) p_->add_string_table(s);
    return it->second;
  }

 private:
  perftools::profiles::Profile* p_;
  std::unordered_map<std::string, int64_t> index_;
};

}  // namespace

std::string SerializeProfile(const ProfileData& data, const std::vector<MemoryMapping>& mappings) {
  perftools::profiles::Profile p;
  StringTable strings(&p);
  auto value_type = [&](perftools::profiles::ValueType* vt, const ValueType& v) {
    vt->set_type(strings.Index(v.type));
    vt->set_unit(strings.Index(v.unit));
  };
  for (const ValueType& t : data.sample_types) value_type(p.add_sample_type(), t);
  value_type(p.mutable_period_type(), data.period_type);
  p.set_period(data.period);
  p.set_time_nanos(data.time_nanos);
  p.set_duration_nanos(data.duration_nanos);
  for (const std::string& c : data.comments) p.add_comment(strings.Index(c));
  if (!data.default_sample_type.empty()) {
    p.set_default_sample_type(strings.Index(data.default_sample_type));
  }

  // Mappings sorted by start address for the lookup, ids in the given order.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> by_start;  // start -> (limit, id)
  uint64_t id = 0;
  for (const MemoryMapping& m : mappings) {
    auto* pm = p.add_mapping();
    // Ids start at 1 because 0 in a location means that it has no mapping.
    pm->set_id(++id);
    pm->set_memory_start(m.start);
    pm->set_memory_limit(m.limit);
    pm->set_file_offset(m.offset);
    pm->set_filename(strings.Index(m.file));
    pm->set_build_id(strings.Index(m.build_id));
    by_start.emplace(m.start, std::make_pair(m.limit, id));
  }
  auto mapping_of = [&](uint64_t addr) -> uint64_t {
    // Steps back from the first start above addr to the last one at or below it. With
    // 0x1000-0x2000 as id 1 and 0x5000-0x6000 as id 2, 0x1800 gives 1, while 0x3000 also lands on
    // id 1 but lies past its limit and gives 0.
    auto it = by_start.upper_bound(addr);
    if (it == by_start.begin()) return 0;
    --it;
    return addr < it->second.first ? it->second.second : 0;
  };

  std::unordered_map<uintptr_t, uint64_t> locations;
  for (const ProfileSample& s : data.samples) {
    // Values are matched to sample types by position alone, so a differing count would shift their
    // meaning.
    if (s.values.size() != data.sample_types.size()) {
      throw std::logic_error("profile sample has the wrong number of values");
    }
    auto* ps = p.add_sample();
    for (uintptr_t addr : s.stack) {
      // As with strings, the size before insertion yields the next id, here from 1. A recursive
      // stack repeats the id, not the location.
      auto [it, added] = locations.emplace(addr, locations.size() + 1);
      if (added) {
        auto* loc = p.add_location();
        loc->set_id(it->second);
        loc->set_mapping_id(mapping_of(addr));
        loc->set_address(addr);
      }
      ps->add_location_id(it->second);
    }
    for (int64_t v : s.values) ps->add_value(v);
    for (const ProfileLabel& l : s.labels) {
      auto* pl = ps->add_label();
      pl->set_key(strings.Index(l.key));
      if (l.numeric) {
        pl->set_num(l.num);
      } else {
        pl->set_str(strings.Index(l.str));
      }
    }
  }
  return p.SerializeAsString();
}

std::string Gzip(const std::string& bytes) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Released before the result is checked, so the throw below does not leak the stream's state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

std::string EncodeProfile(const ProfileData& data) {
  return Gzip(SerializeProfile(data, ProcessMappings()));
}

}  // namespace backend::profiling
