// The date and time functions: $now, $millis, $fromMillis and $toMillis.
#include <string>

#include "jsonata/functions.h"
#include "jsonata/pictures.h"

namespace jsonata::internal {
namespace {

// Converts between millisecond timestamps and text. An optional picture or time zone is copied
// into a local string and passed as a pointer, with null for an absent one, so the formatter and
// parser can tell "not given" from an empty text. The current time comes from the evaluator held
// in the call and not from a clock read here.
Value FnNow(Call& c, Args& a) {
  std::string pic = a[0].IsString() ? std::string(a[0].str()) : "";
  std::string tz = a[1].IsString() ? std::string(a[1].str()) : "";
  return Str(FormatDateTime(c.ev.NowMillis(), a[0].IsString() ? &pic : nullptr, a[1].IsString() ? &tz : nullptr));
}

Value FnMillis(Call& c, Args&) { return Num(c.ev.NowMillis()); }

Value FnFromMillis(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string pic = a[1].IsString() ? std::string(a[1].str()) : "";
  std::string tz = a[2].IsString() ? std::string(a[2].str()) : "";
  return Str(FormatDateTime(a[0].number(), a[1].IsString() ? &pic : nullptr, a[2].IsString() ? &tz : nullptr));
}

Value FnToMillis(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string pic = a[1].IsString() ? std::string(a[1].str()) : "";
  auto r = ParseDateTime(a[0].str(), a[1].IsString() ? &pic : nullptr);
  // The parser returns an optional: text it gives no time for becomes undefined and raises no
  // error here.
  return r ? Num(*r) : Value();
}

constexpr BuiltinDef kDateFunctions[] = {
    {"toMillis", "<s-s?:n>", FnToMillis},
    {"fromMillis", "<n-s?s?:s>", FnFromMillis},
    {"now", "<s?s?:s>", FnNow},
    {"millis", "<:n>", FnMillis},
};

}  // namespace

std::span<const BuiltinDef> DateFunctions() { return kDateFunctions; }

}  // namespace jsonata::internal
