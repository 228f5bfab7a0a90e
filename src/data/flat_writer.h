// A writer of flatbuffers (the encoding of Arrow's schema, message and footer
// tables), for the few shapes the Arrow writer needs: strings, tables of
// scalars and offsets, vectors of offsets and of structs.
//
// It lays the bytes out as the reference builder of the flatbuffers library
// does: from the end of the buffer towards its start, each scalar aligned to
// its size by zero padding counted from the end, a table's vtable written
// right before it and replaced by an identical earlier vtable when there is
// one (the first such, in the order they were written), the root offset
// aligned to the largest alignment used. So the bytes are the library's, but
// without its general bookkeeping, and a small buffer lives in the writer
// itself rather than on the heap.
//
// Offsets returned (and taken) count bytes from the end of the buffer, as in
// the library. A writer is used by one thread; internal to the data module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace data::internal {

class FlatWriter {
 public:
  FlatWriter() = default;
  FlatWriter(const FlatWriter&) = delete;
  FlatWriter& operator=(const FlatWriter&) = delete;

  // The bytes written so far, Size() of them.
  uint32_t Size() const { return static_cast<uint32_t>(size_); }
  const uint8_t* Data() const { return buf_ + cap_ - size_; }

  // A string: its length, its bytes and a terminating zero.
  uint32_t CreateString(std::string_view s) {
    Cursor c = Begin(s.size() + 16);
    PreAlign(c, s.size() + 1, sizeof(uint32_t));
    Pad(c, 1);
    Put(c, s.data(), s.size());
    return End(c, Push<uint32_t>(c, static_cast<uint32_t>(s.size())));
  }

  // A vector of offsets to objects already written.
  uint32_t CreateOffsetVector(const uint32_t* offsets, size_t n) {
    Cursor c = Begin(n * sizeof(uint32_t) + 16);
    PreAlign(c, n * sizeof(uint32_t), sizeof(uint32_t));
    for (size_t i = n; i > 0;) Push<uint32_t>(c, ReferTo(c, offsets[--i]));
    return End(c, Push<uint32_t>(c, static_cast<uint32_t>(n)));
  }

  // A vector of structs, each laid out as the format lays it out.
  template <typename T>
  uint32_t CreateStructVector(const T* v, size_t n) {
    static_assert(alignof(T) <= kMaxAlign);
    Cursor c = Begin(n * sizeof(T) + 2 * kMaxAlign + 8);
    PreAlign(c, n * sizeof(T), sizeof(uint32_t));
    PreAlign(c, n * sizeof(T), alignof(T));
    Put(c, v, n * sizeof(T));
    return End(c, Push<uint32_t>(c, static_cast<uint32_t>(n)));
  }

  // Tables: StartTable, then Add* for each field (at most kMaxFields, in
  // slots up to kMaxSlot), then EndTable. A field's slot is its vtable
  // offset, 4 + 2 * its index in the table.
  static constexpr size_t kMaxFields = 8;
  static constexpr uint16_t kMaxSlot = 32;
  void StartTable() {
    table_start_ = size_;
    fields_ = 0;
    max_slot_ = 0;
  }
  // A scalar field; a value equal to the default is left out.
  template <typename T>
  void AddScalar(uint16_t slot, T value, T default_value) {
    static_assert(sizeof(T) <= kMaxAlign);
    if (value == default_value) return;
    Cursor c = Begin(2 * sizeof(T));
    Track(slot, End(c, Push<T>(c, value)));
  }
  // A field that refers to an object already written (not 0).
  void AddOffset(uint16_t slot, uint32_t offset) {
    Cursor c = Begin(8);
    Track(slot, End(c, Push<uint32_t>(c, ReferTo(c, offset))));
  }
  uint32_t EndTable();

  // Bytes as they stand, with no alignment.
  void PushBytes(const void* bytes, size_t n) {
    Cursor c = Begin(n);
    Put(c, bytes, n);
    End(c, 0);
  }

  // Ends the buffer with the offset of its root table.
  void Finish(uint32_t root) {
    Cursor c = Begin(2 * kMaxAlign + 8);
    PreAlign(c, sizeof(uint32_t), c.min_align);
    End(c, Push<uint32_t>(c, ReferTo(c, root)));
  }

 private:
  // Where the next bytes go, held in locals while an object is written (so
  // that the stores through byte pointers do not make the compiler reload
  // the writer's fields): the front of the bytes written, their count and
  // the largest alignment used.
  struct Cursor {
    uint8_t* front;
    size_t size;
    size_t min_align;
  };
  struct FieldLoc {
    uint32_t offset;
    uint16_t slot;
  };
  // A vtable written, and its first bytes, by which most others differ.
  struct Vtable {
    uint32_t offset;
    uint16_t size;
    uint64_t head;
  };
  static constexpr size_t kMaxAlign = 8;
  static constexpr size_t kInlineBytes = 1024;
  static constexpr size_t kInlineVtables = 16;

  static size_t PaddingBytes(size_t size, size_t align) { return (~size + 1) & (align - 1); }
  uint8_t* At(uint32_t offset) { return buf_ + cap_ - offset; }

  // A cursor with room for n more bytes, and for the zero word that padding
  // stores before the front: the writes below assume it.
  [[gnu::always_inline]] Cursor Begin(size_t n) {
    if (cap_ - size_ < n + kMaxAlign) Grow(n + kMaxAlign);
    return Cursor{buf_ + cap_ - size_, size_, min_align_};
  }
  [[gnu::always_inline]] uint32_t End(const Cursor& c, uint32_t result) {
    size_ = c.size;
    min_align_ = c.min_align;
    return result;
  }
  [[gnu::noinline]] void Grow(size_t n) {
    size_t cap = std::max(cap_ * 2, size_ + n + kInlineBytes);
    auto heap = std::make_unique<uint8_t[]>(cap);
    std::memcpy(heap.get() + cap - size_, Data(), size_);
    heap_ = std::move(heap);
    buf_ = heap_.get();
    cap_ = cap;
  }
  [[gnu::always_inline]] static void Put(Cursor& c, const void* bytes, size_t n) {
    if (n == 0) return;
    c.front -= n;
    c.size += n;
    std::memcpy(c.front, bytes, n);
  }
  // n (at most kMaxAlign) zero bytes.
  [[gnu::always_inline]] static void Pad(Cursor& c, size_t n) {
    const uint64_t zero = 0;
    std::memcpy(c.front - sizeof(zero), &zero, sizeof(zero));
    c.front -= n;
    c.size += n;
  }
  [[gnu::always_inline]] static void Align(Cursor& c, size_t align) {
    if (align > c.min_align) c.min_align = align;
    Pad(c, PaddingBytes(c.size, align));
  }
  // Padding such that after `len` more bytes the buffer is aligned to `align`.
  [[gnu::always_inline]] static void PreAlign(Cursor& c, size_t len, size_t align) {
    if (len == 0) return;
    if (align > c.min_align) c.min_align = align;
    Pad(c, PaddingBytes(c.size + len, align));
  }
  template <typename T>
  [[gnu::always_inline]] static uint32_t Push(Cursor& c, T v) {
    Align(c, sizeof(T));
    c.front -= sizeof(T);
    c.size += sizeof(T);
    std::memcpy(c.front, &v, sizeof(T));
    return static_cast<uint32_t>(c.size);
  }
  // The offset stored at the next aligned position that refers to `offset`.
  [[gnu::always_inline]] static uint32_t ReferTo(Cursor& c, uint32_t offset) {
    Align(c, sizeof(uint32_t));
    return static_cast<uint32_t>(c.size - offset + sizeof(uint32_t));
  }
  [[gnu::always_inline]] void Track(uint16_t slot, uint32_t offset) {
    fields_loc_[fields_++] = FieldLoc{offset, slot};
    if (slot > max_slot_) max_slot_ = slot;
  }
  // The first bytes of a vtable (at least 4, always an even number).
  static uint64_t Head(const uint8_t* vt, uint16_t size) {
    uint64_t head = 0;
    if (size >= sizeof(head)) {
      std::memcpy(&head, vt, sizeof(head));
    } else {
      uint32_t low = 0;
      std::memcpy(&low, vt, sizeof(low));
      head = low;
      if (size == 6) head |= static_cast<uint64_t>(vt[4] | (vt[5] << 8)) << 32;
    }
    return head;
  }
  bool Same(const Vtable& v, const uint8_t* vt, uint16_t size, uint64_t head) {
    return v.size == size && v.head == head &&
           (size <= sizeof(head) || std::memcmp(At(v.offset) + sizeof(head), vt + sizeof(head), size - sizeof(head)) == 0);
  }

  uint8_t inline_[kInlineBytes];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* buf_ = inline_;
  size_t cap_ = kInlineBytes;
  size_t size_ = 0;
  size_t min_align_ = 1;
  // The table being written.
  size_t table_start_ = 0;
  FieldLoc fields_loc_[kMaxFields];
  size_t fields_ = 0;
  uint16_t max_slot_ = 0;
  // The distinct vtables written, in order: the first ones here, any more in
  // `more_vtables_`.
  Vtable vtables_[kInlineVtables];
  size_t vtable_count_ = 0;
  std::vector<Vtable> more_vtables_;
  // Per vtable size / 2, 1 + the index of the vtable of that size last used
  // (0: none).
  size_t last_of_size_[kMaxSlot / 2 + 2] = {};

  const Vtable& VtableAt(size_t i) const {
    return i < kInlineVtables ? vtables_[i] : more_vtables_[i - kInlineVtables];
  }
};

inline uint32_t FlatWriter::EndTable() {
  Cursor c = Begin(2 * kMaxAlign + kMaxSlot + 2);
  const uint32_t table = Push<int32_t>(c, 0);
  // The vtable: its size, the table's size, then per slot the field's
  // position from the table's start (0: absent).
  const uint16_t vt_size = std::max<uint16_t>(static_cast<uint16_t>(max_slot_ + 2), 4);
  c.front -= vt_size;
  c.size += vt_size;
  uint8_t* vt = c.front;
  // Zero words that end where the vtable ends (the first may start in the
  // free room before it).
  const uint64_t zero = 0;
  for (size_t i = sizeof(zero); i < vt_size + sizeof(zero); i += sizeof(zero)) {
    std::memcpy(vt + vt_size - i, &zero, sizeof(zero));
  }
  const uint16_t object_size = static_cast<uint16_t>(table - table_start_);
  std::memcpy(vt, &vt_size, 2);
  std::memcpy(vt + 2, &object_size, 2);
  const size_t fields = fields_;
  for (size_t i = 0; i < fields; ++i) {
    const uint16_t pos = static_cast<uint16_t>(table - fields_loc_[i].offset);
    std::memcpy(vt + fields_loc_[i].slot, &pos, 2);
  }
  fields_ = 0;
  max_slot_ = 0;
  // An identical earlier vtable is used instead. The vtables kept are
  // distinct, so at most one is identical: the last one of this size used is
  // looked at first (tables of one kind follow each other), then all.
  const uint64_t head = Head(vt, vt_size);
  uint32_t use = static_cast<uint32_t>(c.size);
  bool found = false;
  size_t& hint = last_of_size_[vt_size / 2];
  if (hint > 0 && Same(VtableAt(hint - 1), vt, vt_size, head)) {
    use = VtableAt(hint - 1).offset;
    found = true;
  }
  for (size_t i = 0; i < vtable_count_ && !found; ++i) {
    if (Same(VtableAt(i), vt, vt_size, head)) {
      use = VtableAt(i).offset;
      found = true;
      hint = i + 1;
    }
  }
  if (found) {
    c.size = table;  // the new vtable goes
  } else {
    const Vtable v{use, vt_size, head};
    if (vtable_count_ < kInlineVtables) vtables_[vtable_count_] = v;
    else more_vtables_.push_back(v);
    hint = ++vtable_count_;
  }
  const int32_t rel = static_cast<int32_t>(use) - static_cast<int32_t>(table);
  std::memcpy(At(table), &rel, 4);
  return End(c, table);
}

}  // namespace data::internal
