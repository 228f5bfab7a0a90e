/*
 * Carries parameter values from a panel or the spec's defaults to their place in a request.
 * PrepareParams chooses a value for each definition, expands macros in its text and converts it to
 * the declared type. HandleQueryParams then writes prepared values into the path and the query
 * values, while ComposeBody builds the JSON body from query.Params; the `In` of a definition
 * decides which of the two uses it. ValueText gives the general text form, used for parsing and
 * error messages, and PlacedText the form that goes into a request.
 */
#include "pluginclient/params.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/format.h"
#include "core/strings.h"
#include "pluginclient/errors.h"
#include "pluginclient/macros.h"

namespace pluginclient {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// Joined with kErrMissingParam, so that this case can be told from other failures by more than its
// text.
core::Error MissingParam(std::string_view key) {
  return core::Join(kErrMissingParam, core::Error(core::Sprintf(
                                          "\"%s\" parameter missing and no default provided", key)));
}

using core::ReplaceAll;

// One path segment; "." and ".." are escaped too, so that a value can never
// step out of its segment where a server resolves dot segments.
std::string SegmentText(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  // Only the exact texts "." and ".." are special; a name such as "..a" is an ordinary segment.
  return httpclient::PathSegmentEscape(text);
}

// Calls itself for nested values. An array of true and "a" gives "[true a]", an object with b and
// a set to "x" and "y" gives "map[a:y b:x]", and null gives "<nil>".
void AppendValueText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case core::json::Kind::kNull:
      out.append("<nil>");
      break;
    case core::json::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      break;
    case core::json::Kind::kNumber:
      out.append(core::FormatFloatV(v.AsDouble()));
      break;
    case core::json::Kind::kString:
      out.append(v.AsString());
      break;
    case core::json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValueText(out, e);
      }
      out.push_back(']');
      break;
    }
    case core::json::Kind::kObject: {
      // Members in ascending name order, as maps print.
      std::vector<const Object::Member*> members;
      // The sort works on pointers into v, so no member is copied.
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out.append("map[");
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(m->first).push_back(':');
        AppendValueText(out, m->second);
      }
      out.push_back(']');
      break;
    }
  }
}

core::Result<std::string> Expand(std::string_view text, const core::Time& from,
                                 const core::Time& to, const backend::User* user) {
  return ApplyMacros(text, from, to, user);
}

}  // namespace

std::string ValueText(const Value& v) {
  std::string out;
  AppendValueText(out, v);
  return out;
}

// A panel's value as error texts quote it: cut when it is huge.
std::string Shown(std::string_view text) { return core::BoundedText(text); }

std::string PlacedText(const Value& v) {
  if (!v.IsNumber()) return ValueText(v);
  const double f = v.AsDouble();
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  // Whole numbers are written as plain digits: 42.0 gives "42" and negative zero gives "0". The
  // bound also keeps the cast within the range of int64_t. A value such as 0.5 falls through to
  // the JSON form.
  if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) <= kExactIntegers) {
    return std::to_string(static_cast<int64_t>(f));
  }
  // Non-finite numbers cannot be prepared; their %v text is kept for them.
  if (!std::isfinite(f)) return ValueText(v);
  return core::json::FormatFloat(f, core::json::FloatForm::kJson);
}

// Checks the grammar by hand, because strtod alone would also take "0x10", "inf" or leading
// spaces. Accepted are "5", "5.", ".5" and "-1e3"; refused are an empty text, "." and "1e".
core::Result<double> ParseNumber(std::string_view text) {
  auto syntax = [&] {
    return core::Fail(core::Sprintf("%s is not a decimal number", core::Quote(Shown(text))));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // digits [. digits] | . digits, then an optional exponent.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return syntax();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return syntax();
  }
  // The number must fill the whole text, so "5 ms" is refused.
  if (i != s.size()) return syntax();
  // The syntax is checked above; strtod converts (underflow reads as zero or
  // a subnormal, overflow is an error).
  std::string digits(s);
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // misread.
  errno = 0;
  double value = std::strtod(digits.c_str(), nullptr);
  // ERANGE can also mean underflow, so the infinity test separates the two: "1e999" is refused,
  // while "1e-999" reads as zero.
  if (errno == ERANGE && std::isinf(value)) {
    return core::Fail(
        core::Sprintf("%s is out of the range of a 64-bit float", core::Quote(Shown(text))));
  }
  return neg ? -value : value;
}

// Walks the definitions, so a value without a definition is dropped. The order of choice is the
// given value, then a default that is not null, then an error if the parameter is required; an
// optional one without either is left out of the result. The first failure ends the call, and no
// partial map is returned.
core::Result<ParamValues> PrepareParams(const ParamValues& values,
                                        const pluginspec::List<pluginspec::QueryParam>& defs,
                                        const core::Time& from, const core::Time& to,
                                        const backend::User* user) {
  ParamValues out;
  for (const pluginspec::QueryParam& def : defs) {
    const std::string& key = def.Key;
    Value value;
    // Presence of the key decides, not its content: a given null is not replaced by the default at
    // this step.
    if (auto it = values.find(key); it != values.end()) {
      value = it->second;
    } else if (!def.Default.IsNull()) {
      value = def.Default;
    } else if (def.Required) {
      return core::Fail(MissingParam(key));
    } else {
      continue;
    }

    const std::string& type = def.Type;
    if (type == "array") {
      if (!value.IsArray()) {
        return core::Fail(core::Sprintf("error parsing parameter \"%s\" as array, value: %s", key,
                                        Shown(ValueText(value))));
      }
      const Array* items = &value.AsArray();
      // An empty list counts as not given: [] with the default ["a"] becomes ["a"]. The pointer
      // refers to value or def, and both outlive the loop over the items.
      if (items->empty() && def.Default.IsArray()) items = &def.Default.AsArray();
      if (items->empty() && def.Required) return core::Fail(MissingParam(key));
      Array result;
      result.reserve(items->size());
      for (const Value& item : *items) {
        // Items that are not strings are kept as they are, whatever the ItemType; macros and
        // conversion apply to strings only.
        if (!item.IsString()) {
          result.push_back(item);
          continue;
        }
        auto expanded = Expand(item.AsString(), from, to, user);
        if (!expanded) return core::Fail(expanded.error());
        const std::string& item_type = def.ItemType;
        if (item_type.empty() || item_type == "string") {
          result.emplace_back(std::move(*expanded));
        } else if (item_type == "number") {
          auto n = ParseNumber(*expanded);
          if (!n) {
            return core::Fail(core::Errorf(
                "error parsing parameter \"%s\" as array of numbers, item value: %s, error: %w", key,
                Shown(*expanded), n.error()));
          }
          result.emplace_back(*n);
        } else if (item_type == "boolean") {
          auto b = core::ParseBool(*expanded);
          if (!b) {
            return core::Fail(core::Errorf(
                "error parsing parameter \"%s\" as array of booleans, item value: %s, error: %w",
                key, Shown(*expanded), b.error()));
          }
          result.emplace_back(*b);
        } else if (item_type == "object") {
          return core::Fail(core::Sprintf(
              "object array items are currently not supported for parameters, parameter \"%s\", "
              "item value: %s",
              key, Shown(*expanded)));
        }
        // Any other item type drops string items.
      }
      out[key] = Value(std::move(result));
    } else if (type == "number") {
      // An empty input takes the default; without one the text stays empty and the parameter is
      // left out below.
      if (value.IsString() && value.AsString().empty() && !def.Default.IsNull()) {
        value = def.Default;
      }
      // Numbers pass through text as well, so 5, "5" and a macro all end in ParseNumber.
      // "${__from}" at one second after the Unix epoch expands to "1000" and becomes the number
      // 1000.
      const std::string text = ValueText(value);
      auto expanded = Expand(text, from, to, user);
      if (!expanded) return core::Fail(expanded.error());
      if (text.empty()) continue;
      auto n = ParseNumber(*expanded);
      if (!n) {
        return core::Fail(core::Errorf("error parsing parameter \"%s\" as number, value: %s, error: %w",
                                       key, Shown(*expanded), n.error()));
      }
      out[key] = Value(*n);
    } else if (type == "object") {
      if (!value.IsObject()) {
        return core::Fail(core::Sprintf("error parsing parameter \"%s\" as object, value: %s", key,
                                        Shown(ValueText(value))));
      }
      // Objects are passed on unchanged, with no macros expanded inside them.
      out[key] = std::move(value);
    } else if (type == "string" || type.empty()) {
      std::string s;
      bool ok = true;
      if (value.IsString()) {
        s = value.AsString();
      } else if (value.IsArray()) {
        // A list of strings is joined with commas, so ["a","b"] becomes "a,b". One item of another
        // kind refuses the whole value, and so does a plain number or boolean.
        bool first = true;
        for (const Value& item : value.AsArray()) {
          if (!item.IsString()) {
            ok = false;
            break;
          }
          if (!first) s.push_back(',');
          first = false;
          s.append(item.AsString());
        }
      } else {
        ok = false;
      }
      if (!ok) {
        return core::Fail(core::Sprintf("error parsing parameter \"%s\" as string, value: %s", key,
                                        Shown(ValueText(value))));
      }
      // The default has to be tried before the required check, or an empty input would fail even
      // though a default exists.
      if (s.empty() && def.Default.IsString()) s = def.Default.AsString();
      if (s.empty() && def.Required) {
        return core::Fail(core::Sprintf("\"%s\" parameter missing and no default provided", key));
      }
      auto expanded = Expand(s, from, to, user);
      if (!expanded) return core::Fail(expanded.error());
      out[key] = Value(std::move(*expanded));
    } else if (type == "boolean") {
      // Reading the text form lets true and "true" share one path. Macros are not expanded for
      // booleans.
      const std::string text = ValueText(value);
      auto b = core::ParseBool(text);
      if (!b) {
        return core::Fail(core::Errorf("error parsing parameter \"%s\" as boolean, value: %s, error: %w",
                                       key, Shown(text), b.error()));
      }
      out[key] = Value(*b);
    } else {
      // Reached only when a value was found; an optional parameter of unknown type with no value
      // and no default is skipped earlier.
      return core::Fail(
          core::Sprintf("unknown parameter type \"%s\" for parameter \"%s\"", type, key));
    }
  }
  return out;
}

core::Result<PlacedParams> HandleQueryParams(const ParamValues& prepared,
                                             const pluginspec::Query& definition) {
  PlacedParams placed;
  placed.path = definition.Path;
  for (const auto& [key, value] : prepared) {
    // The first definition with the key decides where the value goes and how it is written.
    const pluginspec::QueryParam* def = nullptr;
    for (const auto& p : definition.Params) {
      if (p.Key == key) {
        def = &p;
        break;
      }
    }
    // Values for other places are passed over without an error; those for the body are picked up
    // by ComposeBody.
    if (def == nullptr || (def->In != "query" && def->In != "path")) continue;
    std::string text;
    if (def->Type == "array") {
      if (!value.IsArray()) {
        return core::Fail(core::Sprintf("error parsing parameter \"%s\" as array, value: %s", key,
                                        Shown(ValueText(value))));
      }
      // The flag changes only once an item is written, so skipped items leave no stray comma:
      // ["","a","","b"] gives "a,b".
      bool first = true;
      for (const Value& item : value.AsArray()) {
        if (!item.IsString() || item.AsString().empty()) continue;
        if (!first) text.push_back(',');
        first = false;
        text.append(item.AsString());
      }
    } else if (def->Type == "object") {
      return core::Fail(core::Sprintf("handling parameter \"%s\" as object not supported yet", key));
    } else {
      text = PlacedText(value);
    }
    // An empty text is not sent as a query value, so the key is absent from the request and not
    // present with an empty value.
    if (text.empty()) continue;
    if (def->In == "query") {
      placed.values.Add(key, std::move(text));
    } else {
      // The value is escaped as one segment: "/items/{id}" with the id "a/b" becomes
      // "/items/a%2Fb". Each occurrence of the placeholder is filled.
      placed.path = ReplaceAll(placed.path, "{" + key + "}", SegmentText(text));
    }
  }
  return placed;
}

// Collects the body parameters, lets a custom composer rework them if the definition names one,
// and writes the result as JSON. With no body parameters and no composer the text is an empty
// object.
core::Result<std::string> ComposeBody(const core::Context& ctx, const ServiceClient& service,
                                      const ClientCustomizations& customizations,
                                      const Query& query, const pluginspec::Query& definition) {
  Object body;
  for (const auto& def : definition.Params) {
    if (def.In != "body") continue;
    auto it = query.Params.find(def.Key);
    // A parameter that PrepareParams left out is missing from the body too; it is not written as
    // null.
    if (it == query.Params.end()) continue;
    body.Set(def.Key, it->second);
  }
  if (!definition.BodyComposer.empty()) {
    auto composer = customizations.BodyComposers.find(definition.BodyComposer);
    if (composer == customizations.BodyComposers.end()) {
      return core::Fail(
          core::Sprintf("custom body composer `%s` not defined", definition.BodyComposer));
    }
    // The body is moved into params, so the composer's return value must be assigned back before
    // it is written. The pointers to the query and the config are borrowed for the call.
    BodyComposerParams params{std::move(body), &query, &service.config(), service.GetVariables()};
    body = composer->second(ctx, params);
  }
  core::json::WriteOptions opts;
  // Sorted keys make the text independent of the order in which the definitions or a composer set
  // the members.
  opts.sort_keys = true;
  return core::json::Write(Value(std::move(body)), opts);
}

}  // namespace pluginclient
