// The registry of the built-in functions: the definitions of every group
// (functions_*.cc), each with its parsed signature, in one table built on
// first use; and the helpers the groups share.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "jsonata/errors.h"
#include "jsonata/functions.h"
#include "jsonata/ops.h"
#include "jsonata/signature.h"

namespace jsonata::internal {

std::string DescribeValue(const Value& v) {
  if (v.IsUndefined()) return "undefined";
  std::string s;
  Stringify(s, v, false, 0);
  return s;
}

Value RunMatcher(Call& c, const Value& matcher, Args args) {
  Value m = CallFn(c, matcher, std::move(args));
  if (m.IsDefined()) {
    bool ok = m.IsObject() && (m.Get("start").IsNumber() || m.Get("end").IsNumber() ||
                               m.Get("groups").IsArray() || m.Get("next").IsFunction());
    if (!ok) Throw("T1010", c.position);
  }
  return m;
}

namespace {

// Built once, read-only afterwards: shared by all threads.
const std::unordered_map<std::string_view, const Builtin*>& Table() {
  static const auto* const kTable = [] {
    auto* table = new std::unordered_map<std::string_view, const Builtin*>();
    for (std::span<const BuiltinDef> group :
         {StringFunctions(), NumericFunctions(), BooleanFunctions(), ArrayFunctions(),
          ObjectFunctions(), HigherOrderFunctions(), DateFunctions()}) {
      for (const BuiltinDef& d : group) {
        auto* b = new Builtin();
        b->name = d.name;
        b->signature_text = d.sig;
        b->impl = d.fn;
        b->signature = Signature::Parse(d.sig, -1);
        b->fn.immortal = true;
        b->fn.kind = FuncKind::kBuiltin;
        b->fn.builtin = b;
        table->emplace(d.name, b);
      }
    }
    return table;
  }();
  return *kTable;
}

}  // namespace

const Builtin* FindBuiltin(std::string_view name) {
  const auto& t = Table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace jsonata::internal
