#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/arrow.h"
#include "data/frame.h"

namespace data {
namespace {

// Text cells live in one byte buffer; every way of changing cells (shorter,
// equal or longer texts in the middle or at the end, copies from the same
// vector, inserts, deletes, growth, and the compaction that drops unused
// bytes) must leave exactly the texts a vector of strings would hold.
TEST(TextColumnTest, EveryChangeKeepsTheTexts) {
  const std::string big(3000, 'x');  // a few of these leave enough unused bytes to compact
  struct Op {
    enum Kind { kAppend, kSet, kInsert, kDelete, kCopyFrom, kAppendFrom, kExtend } kind;
    size_t i = 0;
    std::string text = "";
    size_t from = 0;
  };
  const std::vector<Op> ops = {
      {Op::kAppend, 0, "alpha"},    {Op::kAppend, 0, "beta"},      {Op::kAppend, 0, ""},
      {Op::kAppend, 0, "delta"},    {Op::kSet, 3, "de"},           // shorter, last
      {Op::kSet, 3, "delta-long"},  {Op::kSet, 1, "bet"},          // longer last; shorter middle
      {Op::kSet, 1, "BET"},         {Op::kSet, 0, "alpha-longer"}, // equal; longer middle
      {Op::kCopyFrom, 2, "", 0},    {Op::kCopyFrom, 0, "", 3},     // from the same vector
      {Op::kAppendFrom, 0, "", 1},  {Op::kInsert, 0, "first"},     {Op::kInsert, 3, "mid"},
      {Op::kInsert, 7, "end"},      {Op::kDelete, 4},              {Op::kDelete, 6},
      {Op::kExtend, 2},             {Op::kSet, 7, big},            {Op::kSet, 7, "small"},
      {Op::kSet, 2, big},           {Op::kSet, 2, ""},             {Op::kSet, 5, big},
      {Op::kSet, 5, "after compaction"}, {Op::kAppendFrom, 0, "", 5}, {Op::kDelete, 0},
  };
  Field f = NewFieldFromFieldType(FieldTypeNullableString, 0);
  Vector& v = *f.mutable_vector();
  std::vector<std::string> model;
  for (size_t k = 0; k < ops.size(); ++k) {
    const Op& op = ops[k];
    switch (op.kind) {
      case Op::kAppend:
        v.Append(CellValue(op.text));
        model.push_back(op.text);
        break;
      case Op::kSet:
        v.Set(op.i, CellValue(op.text));
        model[op.i] = op.text;
        break;
      case Op::kInsert:
        v.Insert(op.i, CellValue(op.text));
        model.insert(model.begin() + static_cast<ptrdiff_t>(op.i), op.text);
        break;
      case Op::kDelete:
        v.Delete(op.i);
        model.erase(model.begin() + static_cast<ptrdiff_t>(op.i));
        break;
      case Op::kCopyFrom:
        v.SetFrom(op.i, v, op.from);
        model[op.i] = model[op.from];
        break;
      case Op::kAppendFrom:
        v.AppendFrom(v, op.from);
        model.push_back(model[op.from]);
        break;
      case Op::kExtend:
        v.Extend(static_cast<int64_t>(op.i));
        model.resize(model.size() + op.i);
        break;
    }
    ASSERT_EQ(f.Len(), model.size()) << "after op " << k;
    for (size_t i = 0; i < model.size(); ++i) {
      if (f.IsNull(i)) {
        EXPECT_TRUE(model[i].empty()) << "after op " << k << ", cell " << i;
        continue;
      }
      EXPECT_EQ(f.Get<std::string>(i), model[i]) << "after op " << k << ", cell " << i;
    }
  }
  Field copy = f;
  for (size_t i = 0; i < model.size(); ++i) {
    if (!copy.IsNull(i)) {
      EXPECT_EQ(copy.Get<std::string>(i), model[i]);
    }
  }
}

// A column filled in order is written to Arrow in one piece, one whose cells
// were set out of order cell by cell; both must give the same file.
TEST(TextColumnTest, ArrowBytesDoNotDependOnHowTheCellsWereWritten) {
  const std::vector<std::string> texts = {"a", "", "ccc", "dddd", "é€", std::string(100, 'z'), "g"};
  Field in_order = NewFieldFromFieldType(FieldTypeNullableString, 0);
  for (const std::string& t : texts) in_order.Append<std::string>(t);
  Field scattered = NewFieldFromFieldType(FieldTypeNullableString, texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    size_t i = texts.size() - 1 - k;
    scattered.Set<std::string>(i, "placeholder that is longer than most");
    scattered.Set<std::string>(i, texts[i]);
  }
  in_order.Name = scattered.Name = "s";
  auto a = MarshalArrow(Frame("f", {in_order}));
  auto b = MarshalArrow(Frame("f", {scattered}));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
}

// Appending a whole column: packed (one copy of its bytes), not packed (a
// cell set again to a longer text), and the column onto itself.
TEST(TextColumnTest, AppendingAColumnKeepsBothColumnsTexts) {
  TextColumn packed(std::vector<std::string>{"a", "", "ccc"});
  TextColumn unpacked(std::vector<std::string>{"x", "y"});
  unpacked.Set(0, "xxxxxxxx");
  ASSERT_FALSE(unpacked.Packed());
  TextColumn out(std::vector<std::string>{"first"});
  out.AppendColumn(packed);
  out.AppendColumn(unpacked);
  out.AppendColumn(out);
  const std::vector<std::string> want = {"first", "a", "", "ccc", "xxxxxxxx", "y"};
  ASSERT_EQ(out.size(), want.size() * 2);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.Get(i), want[i % want.size()]) << i;
}

}  // namespace
}  // namespace data
