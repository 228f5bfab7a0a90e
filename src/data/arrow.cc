#include "data/arrow.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/format.h"
#include "core/memory.h"
#include "core/time.h"
#include "data/flat_writer.h"
#include "data/meta_json.h"

// The flatbuffer tables of the Arrow format (Schema.fbs, Message.fbs,
// File.fbs) are written by hand (flat_writer.h): each table field is
// addressed by its vtable offset, 4 + 2 * (its index in the table's
// declaration, unions taking two slots: the type tag, then the value).

namespace data {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the Arrow writer copies little-endian memory as it is");

using internal::FlatWriter;

constexpr int16_t kMetadataV5 = 4;
constexpr uint8_t kHeaderSchema = 1;
constexpr uint8_t kHeaderRecordBatch = 3;

enum class ArrowType : uint8_t {
  kInt = 2,
  kFloatingPoint = 3,
  kBinary = 4,
  kUtf8 = 5,
  kBool = 6,
  kTimestamp = 10,
};
constexpr int16_t kPrecisionSingle = 1;
constexpr int16_t kPrecisionDouble = 2;
constexpr int16_t kTimeUnitNanosecond = 3;

// Vtable offsets.
namespace vt {
constexpr uint16_t kSlot0 = 4, kSlot1 = 6, kSlot2 = 8, kSlot3 = 10, kSlot4 = 12, kSlot5 = 14,
                        kSlot6 = 16;
}  // namespace vt

// Structs of the format, laid out as flatbuffers lays them out.
struct alignas(8) FieldNode {
  int64_t length;
  int64_t null_count;
};
struct alignas(8) BufferSpec {
  int64_t offset;
  int64_t length;
};
struct alignas(8) Block {
  int64_t offset;
  int32_t meta_data_length;
  int32_t padding;
  int64_t body_length;
};
static_assert(sizeof(Block) == 24);

// A list of at most `capacity` items, known when it is made: in place for
// the frames of a few fields, else on the heap.
template <typename T, size_t N>
class SmallList {
 public:
  explicit SmallList(size_t capacity) {
    if (capacity > N) heap_.reserve(capacity);
  }
  void push_back(const T& v) {
    if (heap_.capacity() > 0) heap_.push_back(v);
    else items_[n_++] = v;
  }
  const T* data() const { return heap_.capacity() > 0 ? heap_.data() : items_; }
  size_t size() const { return heap_.capacity() > 0 ? heap_.size() : n_; }

 private:
  T items_[N];
  size_t n_ = 0;
  std::vector<T> heap_;
};
constexpr size_t kFewFields = 16;

enum class Layout : uint8_t { kFixed, kBits, kVariable };

struct TypeMapping {
  ArrowType type;
  int bit_width = 0;
  bool is_signed = false;
  int16_t precision = 0;
  Layout layout = Layout::kFixed;
  size_t byte_width = 0;
};

TypeMapping MapType(FieldType t) {
  switch (t.NonNullableType().Code()) {
    case 1: return {ArrowType::kInt, 8, true, 0, Layout::kFixed, 1};
    case 3: return {ArrowType::kInt, 16, true, 0, Layout::kFixed, 2};
    case 5: return {ArrowType::kInt, 32, true, 0, Layout::kFixed, 4};
    case 7: return {ArrowType::kInt, 64, true, 0, Layout::kFixed, 8};
    case 9: return {ArrowType::kInt, 8, false, 0, Layout::kFixed, 1};
    case 11: return {ArrowType::kInt, 16, false, 0, Layout::kFixed, 2};
    case 13: return {ArrowType::kInt, 32, false, 0, Layout::kFixed, 4};
    case 15: return {ArrowType::kInt, 64, false, 0, Layout::kFixed, 8};
    case 17: return {ArrowType::kFloatingPoint, 0, false, kPrecisionSingle, Layout::kFixed, 4};
    case 19: return {ArrowType::kFloatingPoint, 0, false, kPrecisionDouble, Layout::kFixed, 8};
    case 21: return {ArrowType::kUtf8, 0, false, 0, Layout::kVariable, 0};
    case 23: return {ArrowType::kBool, 0, false, 0, Layout::kBits, 0};
    case 25: return {ArrowType::kTimestamp, 0, false, 0, Layout::kFixed, 8};
    case 27: return {ArrowType::kBinary, 0, false, 0, Layout::kVariable, 0};
    case 29: return {ArrowType::kInt, 16, false, 0, Layout::kFixed, 2};
  }
  return {};
}

constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// The key-value metadata of a field or of the schema: at most three pairs
// ("config", "labels", "tstype" or "meta", "name", "refId"), held in place.
struct KeyValues {
  std::pair<std::string_view, std::string_view> items[3];
  size_t n = 0;
  void Add(std::string_view key, std::string_view value) { items[n++] = {key, value}; }
};

// One field as it goes into the file.
struct Column {
  const Field* field = nullptr;
  TypeMapping type;
  std::string config_json, labels_json;  // the texts that `metadata` refers to
  KeyValues metadata;                    // ascending keys
  int64_t null_count = 0;
  // A nullable time field with instants that timestamps cannot hold: its
  // validity with those cells cleared (empty otherwise), and their count.
  std::vector<uint8_t> time_validity;
  size_t times_out_of_range = 0;
  // Body buffers: validity, then values (fixed, bits) or offsets and data (variable).
  size_t validity_offset = 0, validity_len = 0;
  size_t values_offset = 0, values_len = 0;
  size_t data_offset = 0, data_len = 0;
};

// Validity and bool bytes are 0 or 1 when written through the vector API, but
// callers may fill the arrays directly: any non-zero byte means "set".

// Each byte of w becomes 1 when it is not zero, else 0.
inline uint64_t NonZeroBytes(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  return ((((w & kLow7) + kLow7) | w) >> 7) & 0x0101010101010101ull;
}

int64_t CountNulls(const std::vector<uint8_t>& valid) {
  const size_t n = valid.size();
  const uint8_t* p = valid.data();
  int64_t nulls = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Per 16 bytes, compare with zero (0xff = -1 per null byte) and subtract
  // into byte counters, which are summed before they can overflow.
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i acc = _mm_setzero_si128();
    const size_t end = std::min(n - (n - i) % 16, i + 16 * 255);
    for (; i < end; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, zero));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    nulls += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    nulls += 8 - static_cast<int64_t>((NonZeroBytes(w) * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) nulls += p[i] == 0;
  return nulls;
}

// Packs bytes into a bitmap (non-zero: set), least significant bit first.
void PackBits(const uint8_t* bytes, size_t n, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const uint16_t is_zero = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    const uint16_t bits = static_cast<uint16_t>(~is_zero);
    std::memcpy(out + i / 8, &bits, 2);
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    // Gathers the low bit of each byte: byte k lands on bit k.
    out[i / 8] = static_cast<uint8_t>((NonZeroBytes(w) * 0x0102040810204080ull) >> 56);
  }
  if (i < n) {
    uint8_t b = 0;
    for (size_t k = 0; i + k < n; ++k) b |= static_cast<uint8_t>((bytes[i + k] != 0) << k);
    out[i / 8] = b;
  }
}

// memcpy for the short texts typical of frame cells, without a call per
// cell: two overlapping fixed-size copies cover 4..16 bytes.
inline void CopyShort(char* dst, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

template <typename Get>
void WriteVariable(size_t n, Get get, char* offsets_out, char* data_out) {
  int32_t pos = 0;
  std::memcpy(offsets_out, &pos, 4);
  for (size_t i = 0; i < n; ++i) {
    std::string_view s = get(i);
    CopyShort(data_out + pos, s.data(), s.size());
    pos += static_cast<int32_t>(s.size());
    std::memcpy(offsets_out + (i + 1) * 4, &pos, 4);
  }
}

// Calls f(values, validity) with the typed vector of the column's field.
template <typename F>
void WithTyped(const Field& field, F&& f) {
  DispatchFieldType(field.Type(), [&]<typename T, bool kNullable>() {
    const auto& v = field.Typed<T, kNullable>();
    f.template operator()<T>(v.values(), v.validity());
  });
}

// Sizes of the column's body buffers, for `rows` cells. Fails for a text or
// binary column whose data exceed the 32-bit offsets.
core::Status PlanColumn(Column& c, size_t rows) {
  const Field& f = *c.field;
  if (!c.time_validity.empty()) {
    c.null_count = CountNulls(c.time_validity);
  } else if (f.Nullable()) {
    WithTyped(f, [&]<typename T>(const auto&, const std::vector<uint8_t>& valid) {
      c.null_count = CountNulls(valid);
    });
  }
  c.validity_len = c.null_count > 0 ? (rows + 7) / 8 : 0;
  switch (c.type.layout) {
    case Layout::kFixed:
      c.values_len = rows * c.type.byte_width;
      break;
    case Layout::kBits:
      c.values_len = (rows + 7) / 8;
      break;
    case Layout::kVariable: {
      c.values_len = (rows + 1) * 4;
      size_t total = 0;
      WithTyped(f, [&]<typename T>(const auto& values, const auto&) {
        if constexpr (std::is_same_v<T, std::string>) {
          total = values.TextBytes();
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          for (const RawJSON& s : values) total += s.text.size();
        }
      });
      if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return core::Fail(core::Errorf(
            "arrow: field %q holds %d bytes, more than 32-bit offsets can address", f.Name, total));
      }
      c.data_len = total;
      break;
    }
  }
  return {};
}

// Writes the column's buffers into the body at `body`.
void WriteColumn(const Column& c, size_t rows, char* body) {
  const Field& f = *c.field;
  WithTyped(f, [&]<typename T>(const auto& values, const std::vector<uint8_t>& field_valid) {
    const std::vector<uint8_t>& valid = c.time_validity.empty() ? field_valid : c.time_validity;
    if (c.validity_len > 0) {
      PackBits(valid.data(), rows, reinterpret_cast<uint8_t*>(body + c.validity_offset));
    }
    char* out = body + c.values_offset;
    if constexpr (std::is_same_v<T, core::Time>) {
      // Already nanoseconds; the slots of cells outside the range (wrapped
      // values) are null cells here, written as 0.
      if (rows > 0) std::memcpy(out, values.unix_nanos().data(), rows * 8);
      if (c.times_out_of_range > 0) {
        for (size_t r = 0; r < rows; ++r) {
          if (valid[r] == 0) std::memset(out + r * 8, 0, 8);
        }
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      PackBits(values.data(), rows, reinterpret_cast<uint8_t*>(out));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (values.Packed()) {
        // The column's bytes are already the data buffer; only the offsets
        // narrow to 32 bits.
        for (size_t i = 0; i < rows; ++i) {
          int32_t off = static_cast<int32_t>(values.Offset(i));
          std::memcpy(out + i * 4, &off, 4);
        }
        int32_t end = static_cast<int32_t>(values.TextBytes());
        std::memcpy(out + rows * 4, &end, 4);
        if (!values.Bytes().empty()) std::memcpy(body + c.data_offset, values.Bytes().data(), values.TextBytes());
      } else {
        WriteVariable(rows, [&](size_t i) { return values.Get(i); }, out, body + c.data_offset);
      }
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      WriteVariable(rows, [&](size_t i) { return std::string_view(values[i].text); }, out,
                    body + c.data_offset);
    } else {
      if (rows > 0) std::memcpy(out, values.data(), rows * sizeof(values[0]));
    }
  });
}

uint32_t BuildKeyValues(FlatWriter& b, const KeyValues& kvs) {
  uint32_t items[std::size(kvs.items)];
  for (size_t i = 0; i < kvs.n; ++i) {
    const auto& [k, v] = kvs.items[i];
    uint32_t key = b.CreateString(k);
    uint32_t value = b.CreateString(v);
    b.StartTable();
    b.AddOffset(vt::kSlot0, key);
    b.AddOffset(vt::kSlot1, value);
    items[i] = b.EndTable();
  }
  return b.CreateOffsetVector(items, kvs.n);
}

uint32_t BuildType(FlatWriter& b, const TypeMapping& t) {
  b.StartTable();
  switch (t.type) {
    case ArrowType::kInt:
      b.AddScalar<int32_t>(vt::kSlot0, t.bit_width, 0);
      b.AddScalar<uint8_t>(vt::kSlot1, t.is_signed ? 1 : 0, 0);
      break;
    case ArrowType::kFloatingPoint:
      b.AddScalar<int16_t>(vt::kSlot0, t.precision, 0);
      break;
    case ArrowType::kTimestamp:
      b.AddScalar<int16_t>(vt::kSlot0, kTimeUnitNanosecond, 0);
      break;
    case ArrowType::kBinary:
    case ArrowType::kUtf8:
    case ArrowType::kBool:
      break;
  }
  return b.EndTable();
}

uint32_t BuildSchema(FlatWriter& b, const std::vector<Column>& columns, const KeyValues& schema_md) {
  SmallList<uint32_t, kFewFields> fields(columns.size());
  for (const Column& c : columns) {
    uint32_t name = b.CreateString(c.field->Name);
    uint32_t type = BuildType(b, c.type);
    uint32_t children = b.CreateOffsetVector(nullptr, 0);
    uint32_t md = BuildKeyValues(b, c.metadata);
    b.StartTable();
    b.AddOffset(vt::kSlot0, name);
    b.AddScalar<uint8_t>(vt::kSlot1, c.field->Nullable() ? 1 : 0, 0);
    b.AddScalar<uint8_t>(vt::kSlot2, static_cast<uint8_t>(c.type.type), 0);
    b.AddOffset(vt::kSlot3, type);
    b.AddOffset(vt::kSlot5, children);
    b.AddOffset(vt::kSlot6, md);
    fields.push_back(b.EndTable());
  }
  uint32_t fields_vec = b.CreateOffsetVector(fields.data(), fields.size());
  uint32_t md = BuildKeyValues(b, schema_md);
  b.StartTable();
  b.AddScalar<int16_t>(vt::kSlot0, 0, 0);  // little-endian
  b.AddOffset(vt::kSlot1, fields_vec);
  b.AddOffset(vt::kSlot2, md);
  return b.EndTable();
}

// Finishes a Message table with the given header.
void FinishMessage(FlatWriter& b, uint8_t header_type, uint32_t header, int64_t body_length) {
  b.StartTable();
  b.AddScalar<int64_t>(vt::kSlot3, body_length, 0);
  b.AddOffset(vt::kSlot2, header);
  b.AddScalar<int16_t>(vt::kSlot0, kMetadataV5, 0);
  b.AddScalar<uint8_t>(vt::kSlot1, header_type, 0);
  b.Finish(b.EndTable());
}

// Size of an encapsulated message's prefix and metadata: continuation marker,
// length, flatbuffer, padding to 8 bytes.
size_t MessageMetaSize(const FlatWriter& b) { return 8 + Align8(b.Size()); }

char* PutMessageMeta(char* p, const FlatWriter& b) {
  const uint32_t continuation = 0xFFFFFFFFu;
  const int32_t len = static_cast<int32_t>(Align8(b.Size()));
  std::memcpy(p, &continuation, 4);
  std::memcpy(p + 4, &len, 4);
  std::memcpy(p + 8, b.Data(), b.Size());
  std::memset(p + 8 + b.Size(), 0, static_cast<size_t>(len) - b.Size());
  return p + 8 + len;
}

constexpr char kMagic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};

constexpr std::string_view kTimestampRange = "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z";

// Calls on_cell(row) for each non-null cell of time field `f` whose instant
// the timestamps cannot hold.
template <typename F>
void ForEachTimeOutOfRange(const Field& f, F&& on_cell) {
  DispatchFieldType(f.Type(), [&]<typename T, bool kNullable>() {
    if constexpr (std::is_same_v<T, core::Time>) {
      const auto& v = f.Typed<T, kNullable>();
      const TimeColumn& times = v.values();
      for (size_t r = 0; r < times.size(); ++r) {
        if (!times.InNanoRange(r) && v.Valid(r)) on_cell(r);
      }
    }
  });
}

// For each nullable time field with instants the timestamps cannot hold:
// the validity that writes them as null, and a notice naming the field.
void NullTimesOutOfRange(std::vector<Column>& columns, std::vector<Notice>& notices) {
  for (Column& c : columns) {
    const Field& f = *c.field;
    if (!f.Nullable() || f.Type().NonNullableType() != FieldTypeTime) continue;
    ForEachTimeOutOfRange(f, [&](size_t r) {
      if (c.time_validity.empty()) c.time_validity = f.Typed<core::Time, true>().validity();
      c.time_validity[r] = 0;
      ++c.times_out_of_range;
    });
    if (c.times_out_of_range == 0) continue;
    notices.push_back(Notice{
        .Severity = NoticeSeverityWarning,
        .Text = core::Sprintf("time field %q: %d of %d cells hold instants outside the range of nanosecond "
                              "timestamps (%s) and are sent as null",
                              f.Name, c.times_out_of_range, f.Len(), kTimestampRange),
    });
  }
}

}  // namespace

core::Status CheckArrowTimes(const Frame& frame) {
  for (const Field& f : frame.Fields) {
    if (!f.HasVector() || f.Nullable() || f.Type() != FieldTypeTime) continue;
    std::optional<size_t> row;
    ForEachTimeOutOfRange(f, [&](size_t r) {
      if (!row) row = r;
    });
    if (row) {
      return core::Fail(core::Sprintf(
          "time field %q row %d holds %s, outside the range of nanosecond timestamps (%s)", f.Name, *row,
          core::FormatRFC3339Nano(f.Typed<core::Time, false>().values().Get(*row)), kTimestampRange));
    }
  }
  return {};
}

core::Result<std::string> MarshalArrow(const Frame& frame) {
  auto row_len = frame.RowLen();
  if (!row_len) return core::Fail(row_len.error());
  const size_t rows = *row_len;

  std::vector<Column> columns(frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    Column& c = columns[i];
    c.field = &frame.Fields[i];
    c.type = MapType(c.field->Type());
    if (c.field->Config.has_value()) {
      auto cfg = FieldConfigJSON(*c.field->Config);
      if (!cfg) return core::Fail(cfg.error());
      c.config_json = *std::move(cfg);
      c.metadata.Add("config", c.config_json);
    }
    if (c.field->Labels.has_value()) {
      c.labels_json = c.field->Labels->JSON();
      c.metadata.Add("labels", c.labels_json);
    }
    c.metadata.Add("tstype", c.field->Type().DisplayType());
  }

  if (auto st = CheckArrowTimes(frame); !st) return core::Fail(st.error());
  std::vector<Notice> time_notices;
  NullTimesOutOfRange(columns, time_notices);

  KeyValues schema_md;
  std::string meta_json;
  if (!time_notices.empty()) {
    FrameMeta with_notices = frame.Meta ? *frame.Meta : FrameMeta{};
    with_notices.Notices.insert(with_notices.Notices.end(), time_notices.begin(), time_notices.end());
    auto meta = FrameMetaJSON(with_notices);
    if (!meta) return core::Fail(meta.error());
    meta_json = *std::move(meta);
    schema_md.Add("meta", meta_json);
  } else if (frame.Meta) {
    auto meta = FrameMetaJSON(*frame.Meta);
    if (!meta) return core::Fail(meta.error());
    meta_json = *std::move(meta);
    schema_md.Add("meta", meta_json);
  }
  schema_md.Add("name", frame.Name);
  schema_md.Add("refId", frame.RefID);

  // Body layout.
  size_t body_len = 0;
  SmallList<FieldNode, kFewFields> nodes(columns.size());
  SmallList<BufferSpec, 3 * kFewFields> buffers(3 * columns.size());
  const bool has_batch = rows > 0;
  if (has_batch) {
    for (Column& c : columns) {
      if (auto st = PlanColumn(c, rows); !st) return core::Fail(st.error());
      c.validity_offset = body_len;
      body_len += Align8(c.validity_len);
      buffers.push_back({static_cast<int64_t>(c.validity_offset), static_cast<int64_t>(c.validity_len)});
      c.values_offset = body_len;
      body_len += Align8(c.values_len);
      buffers.push_back({static_cast<int64_t>(c.values_offset), static_cast<int64_t>(c.values_len)});
      if (c.type.layout == Layout::kVariable) {
        c.data_offset = body_len;
        body_len += Align8(c.data_len);
        buffers.push_back({static_cast<int64_t>(c.data_offset), static_cast<int64_t>(c.data_len)});
      }
      nodes.push_back({static_cast<int64_t>(rows), c.null_count});
    }
  }

  FlatWriter schema_msg;
  const uint32_t schema = BuildSchema(schema_msg, columns, schema_md);
  // The bytes of the schema and everything it refers to: the writer's first
  // bytes, at the end of its buffer.
  const size_t schema_bytes = schema_msg.Size();
  FinishMessage(schema_msg, kHeaderSchema, schema, 0);

  FlatWriter batch_msg;
  if (has_batch) {
    uint32_t nodes_vec = batch_msg.CreateStructVector(nodes.data(), nodes.size());
    uint32_t buffers_vec = batch_msg.CreateStructVector(buffers.data(), buffers.size());
    batch_msg.StartTable();
    batch_msg.AddScalar<int64_t>(vt::kSlot0, static_cast<int64_t>(rows), 0);
    batch_msg.AddOffset(vt::kSlot1, nodes_vec);
    batch_msg.AddOffset(vt::kSlot2, buffers_vec);
    FinishMessage(batch_msg, kHeaderRecordBatch, batch_msg.EndTable(), static_cast<int64_t>(body_len));
  }

  const size_t schema_size = MessageMetaSize(schema_msg);
  const size_t batch_offset = sizeof(kMagic) + schema_size;
  const size_t batch_meta_size = has_batch ? MessageMetaSize(batch_msg) : 0;
  const size_t eos_offset = batch_offset + (has_batch ? batch_meta_size + body_len : 0);

  FlatWriter footer;
  {
    Block blocks[1];
    size_t block_count = 0;
    if (has_batch) {
      blocks[block_count++] = {static_cast<int64_t>(batch_offset), static_cast<int32_t>(batch_meta_size), 0,
                               static_cast<int64_t>(body_len)};
    }
    // The footer repeats the schema. Written first into an empty writer, it
    // would come out as the same bytes at the same place from the end as in
    // the schema message, so they are copied. Writing it would also have let
    // the footer table share a vtable with a table of the schema, but none
    // of those has the footer's four slots.
    footer.PushBytes(schema_msg.Data() + schema_msg.Size() - schema_bytes, schema_bytes);
    uint32_t dictionaries = footer.CreateStructVector(static_cast<const Block*>(nullptr), 0);
    uint32_t batches = footer.CreateStructVector(blocks, block_count);
    footer.StartTable();
    footer.AddOffset(vt::kSlot1, schema);
    footer.AddOffset(vt::kSlot2, dictionaries);
    footer.AddOffset(vt::kSlot3, batches);
    footer.AddScalar<int16_t>(vt::kSlot0, kMetadataV5, 0);
    footer.Finish(footer.EndTable());
  }

  const size_t footer_offset = eos_offset + 8;
  const size_t total = footer_offset + footer.Size() + 4 + 6;

  std::string out;
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    core::AdviseHugePages(p, total);
    std::memcpy(p, kMagic, sizeof(kMagic));
    char* q = PutMessageMeta(p + sizeof(kMagic), schema_msg);
    if (has_batch) {
      q = PutMessageMeta(q, batch_msg);
      // Padding between buffers is zeroed here; the buffers themselves are
      // written in full by WriteColumn.
      for (const Column& c : columns) {
        std::memset(q + c.validity_offset + c.validity_len, 0, Align8(c.validity_len) - c.validity_len);
        std::memset(q + c.values_offset + c.values_len, 0, Align8(c.values_len) - c.values_len);
        if (c.type.layout == Layout::kVariable) {
          std::memset(q + c.data_offset + c.data_len, 0, Align8(c.data_len) - c.data_len);
        }
        WriteColumn(c, rows, q);
      }
      q += body_len;
    }
    // End-of-stream marker, for readers that read the file as a stream.
    const uint32_t continuation = 0xFFFFFFFFu;
    const int32_t zero = 0;
    std::memcpy(q, &continuation, 4);
    std::memcpy(q + 4, &zero, 4);
    q += 8;
    std::memcpy(q, footer.Data(), footer.Size());
    q += footer.Size();
    const int32_t footer_len = static_cast<int32_t>(footer.Size());
    std::memcpy(q, &footer_len, 4);
    std::memcpy(q + 4, kMagic, 6);
    return total;
  });
  return out;
}

core::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) return core::Fail("frame can not be nil");
    auto bytes = MarshalArrow(*f);
    if (!bytes) return core::Fail(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace data
