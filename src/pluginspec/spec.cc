/*
 * Turns a JSON document into a checked Spec and writes a Spec back as JSON. Load drives the
 * reading side: DecodeSpec walks the document from the top, and the decoders of the nested records
 * share a few generic readers for lists, maps and optional records. Validation runs only once
 * decoding has succeeded, because it follows ids from services to servers, auth methods and
 * queries and needs the maps complete. ToJSON makes the reverse walk with SpecWriter, where the
 * order of calls fixes the order of members and a null list or map is kept apart from an empty
 * one.
 */
#include "pluginspec/spec.h"

#include "core/format.h"
#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/status_macros.h"

namespace pluginspec {
namespace {

using core::Status;
using core::json::DecodeInto;
using core::json::DecodeSite;
using core::json::ObjectReader;
using core::json::UnmarshalKindName;
using core::json::UnmarshalTypeError;
using core::json::Value;

// ---- Decoding ----

// A record element of a list or map: null leaves the zero record, any other
// non-object is an error naming the record type.
template <typename T, typename F>
Status DecodeRecord(const Value& v, T& out, const DecodeSite& site, std::string_view type,
                    F&& decode) {
  // Null has to be let through before the object check, which would refuse it. In a list such as
  // [null, {}] both elements therefore count as records.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return core::Fail(UnmarshalTypeError(UnmarshalKindName(v.kind()), site, type));
  ObjectReader r(v.AsObject(), site);
  return decode(r, out);
}

// Reads the list under `key`. A missing key leaves `out` as it was, null empties it and marks it
// as not present, and an array, even an empty one, replaces it and marks it present. The writer
// relies on that mark to choose between null and [].
template <typename T, typename F>
Status ReadList(const ObjectReader& r, std::string_view key, List<T>& out,
                std::string_view elem_type, F&& decode_elem) {
  const Value* v = r.Find(key);
  if (v == nullptr) return {};
  if (v->IsNull()) {
    out.clear();
    out.SetPresent(false);
    return {};
  }
  // One site serves the list and its elements: no index is added, so an error inside an element is
  // reported at the list.
  DecodeSite site = r.Site(key);
  if (!v->IsArray()) {
    return core::Fail(UnmarshalTypeError(UnmarshalKindName(v->kind()), site,
                                         "[]" + std::string(elem_type)));
  }
  // The elements go into a fresh list, so a bad element leaves `out` unchanged instead of half
  // filled.
  List<T> items;
  items.reserve(v->AsArray().size());
  for (const Value& e : v->AsArray()) {
    items.emplace_back();
    if (auto s = decode_elem(e, items.back(), site); !s) return s;
  }
  // The mark is set on `items`, not on `out`, because the move below replaces `out` as a whole.
  // Without it an empty array could not be told from null.
  items.SetPresent();
  out = std::move(items);
  return {};
}

// Elements are plain strings, so they go through DecodeInto and not DecodeRecord. The type name
// "string" makes the error for a non-array say "[]string".
Status ReadStrings(const ObjectReader& r, std::string_view key, List<std::string>& out) {
  return ReadList(r, key, out, "string",
                  [](const Value& e, std::string& s, const DecodeSite& site) {
                    return DecodeInto(e, s, site);
                  });
}

// Reads an object of ids and records, treating a missing key, null and a wrong kind as ReadList
// does. Each record starts from zero, not from an entry that `out` already has, so the new map
// replaces the old one and is never merged with it.
template <typename M, typename F>
Status ReadMap(const ObjectReader& r, std::string_view key, M& out, std::string_view type,
               F&& decode) {
  const Value* v = r.Find(key);
  if (v == nullptr) return {};
  if (v->IsNull()) {
    out.clear();
    // The requires test lets map types without a presence mark use this function as well; for them
    // only the clear above applies.
    if constexpr (requires { out.SetPresent(false); }) out.SetPresent(false);
    return {};
  }
  DecodeSite site = r.Site(key);
  if (!v->IsObject()) {
    return core::Fail(UnmarshalTypeError(UnmarshalKindName(v->kind()), site,
                                         "map[string]" + std::string(type)));
  }
  M items;
  for (const auto& [name, member] : v->AsObject()) {
    // Unlike a list element, each member gets a site of its own: the id "list" adds ".list" to the
    // path, so an error tells which definition is wrong.
    DecodeSite member_site{site.record, site.path + "." + name};
    typename M::mapped_type item{};
    if (auto s = DecodeRecord(member, item, member_site, type, decode); !s) return s;
    // Should a name come up twice, the later member wins; a plain insert would keep the first.
    items.insert_or_assign(name, std::move(item));
  }
  if constexpr (requires { items.SetPresent(); }) items.SetPresent();
  out = std::move(items);
  return {};
}

// Reads an optional record: a missing key leaves `out` alone and null resets it. An empty object
// still sets it, so "pagination": {} produces a Pagination that ValidatePagination goes on to
// check.
template <typename T, typename F>
Status ReadOptional(const ObjectReader& r, std::string_view key, std::optional<T>& out,
                    std::string_view type, F&& decode) {
  const Value* v = r.Find(key);
  if (v == nullptr) return {};
  if (v->IsNull()) {
    out.reset();
    return {};
  }
  // Decoding works on a copy of the current value, or on a zero record when there is none, and
  // stores it only on success. A failure thus leaves `out` as it was.
  T item = out.value_or(T{});
  if (auto s = DecodeRecord(*v, item, r.Site(key), type, decode); !s) return s;
  out = std::move(item);
  return {};
}

// The record decoders below share this pattern: members are read one by one and the first error
// ends the decoding, with the earlier members already stored. The order of the reads decides which
// of two errors gets reported.
Status DecodeLink(const ObjectReader& r, Link& l) {
  RETURN_IF_ERROR(r.Read("href", l.Href));
  RETURN_IF_ERROR(r.Read("text", l.Text));
  RETURN_IF_ERROR(r.Read("icon", l.Icon));
  return r.Read("role", l.Role);
}

// Like ReadList, but sets no presence mark. Null and [] both end as an empty list, for which
// SpecWriter::Links writes no member, so the difference between them is lost on a round trip.
template <typename T>
Status ReadLinks(const ObjectReader& r, std::string_view key, T& out) {
  const Value* v = r.Find(key);
  if (v == nullptr) return {};
  if (v->IsNull()) {
    out.clear();
    return {};
  }
  DecodeSite site = r.Site(key);
  if (!v->IsArray()) return core::Fail(UnmarshalTypeError(UnmarshalKindName(v->kind()), site, "[]Link"));
  T items;
  for (const Value& e : v->AsArray()) {
    items.emplace_back();
    RETURN_IF_ERROR(DecodeRecord(e, items.back(), site, "Link", DecodeLink));
  }
  out = std::move(items);
  return {};
}

// Serves both services and queries. Both call it through ReadOptional, so it runs only when the
// member is an object.
Status DecodeErrorHandler(const ObjectReader& r, ErrorHandler& h) {
  RETURN_IF_ERROR(r.Read("errorFormat", h.ErrorFormat));
  return r.Read("errorSelector", h.ErrorSelector);
}

Status DecodeVariableRef(const ObjectReader& r, VariableRef& v) {
  RETURN_IF_ERROR(r.Read("ref", v.Ref));
  return r.Read("hidden", v.Hidden);
}

// Servers and auth methods hold their references under the same key, which is why it is fixed
// here. The "variables" of "$defs" is a map of full records instead and goes through ReadMap.
Status ReadVariableRefs(const ObjectReader& r, List<VariableRef>& out) {
  return ReadList(r, "variables", out, "VariableRef",
                  [](const Value& e, VariableRef& v, const DecodeSite& site) {
                    return DecodeRecord(e, v, site, "VariableRef", DecodeVariableRef);
                  });
}

// Options take two nested steps: the outer lambda hands the element to DecodeRecord, which settles
// null and wrong kinds, and the inner one reads the members of a real object.
Status DecodeVariable(const ObjectReader& r, Variable& v) {
  RETURN_IF_ERROR(r.Read("name", v.Name));
  RETURN_IF_ERROR(r.Read("description", v.Description));
  RETURN_IF_ERROR(r.Read("placeholder", v.Placeholder));
  RETURN_IF_ERROR(r.Read("default", v.Default));
  return ReadList(r, "options", v.Options, "VariableOption",
                  [](const Value& e, VariableOption& o, const DecodeSite& site) {
                    return DecodeRecord(e, o, site, "VariableOption",
                                        [](const ObjectReader& r, VariableOption& o) -> Status {
                                          RETURN_IF_ERROR(r.Read("value", o.Value));
                                          RETURN_IF_ERROR(r.Read("label", o.Label));
                                          return r.Read("description", o.Description);
                                        });
                  });
}

// Servers, health checks and queries are read as bare ids and not looked up here. A service may
// therefore stand in the document before the servers and queries it names.
Status DecodeService(const ObjectReader& r, Service& s) {
  RETURN_IF_ERROR(r.Read("type", s.Type));
  RETURN_IF_ERROR(r.Read("name", s.Name));
  RETURN_IF_ERROR(r.Read("description", s.Description));
  RETURN_IF_ERROR(ReadStrings(r, "servers", s.Servers));
  RETURN_IF_ERROR(ReadStrings(r, "healthChecks", s.HealthChecks));
  RETURN_IF_ERROR(ReadStrings(r, "queries", s.Queries));
  return ReadOptional(r, "errorHandler", s.ErrorHandler, "ErrorHandler", DecodeErrorHandler);
}

// The url is stored as written, with any variable placeholders still in it.
Status DecodeServer(const ObjectReader& r, Server& s) {
  RETURN_IF_ERROR(r.Read("name", s.Name));
  RETURN_IF_ERROR(r.Read("description", s.Description));
  RETURN_IF_ERROR(r.Read("url", s.URL));
  RETURN_IF_ERROR(ReadVariableRefs(r, s.Variables));
  return ReadStrings(r, "authMethods", s.AuthMethods);
}

Status DecodeAuthFieldMetadata(const ObjectReader& r, AuthFieldMetadata& m) {
  RETURN_IF_ERROR(r.Read("label", m.Label));
  RETURN_IF_ERROR(r.Read("description", m.Description));
  return r.Read("placeholder", m.Placeholder);
}

Status DecodeAuthMethodKey(const ObjectReader& r, AuthMethodKey& k) {
  RETURN_IF_ERROR(r.Read("key", k.Key));
  RETURN_IF_ERROR(r.Read("name", k.Name));
  RETURN_IF_ERROR(r.Read("description", k.Description));
  RETURN_IF_ERROR(r.Read("placeholder", k.Placeholder));
  RETURN_IF_ERROR(r.Read("prefix", k.Prefix));
  RETURN_IF_ERROR(r.Read("suffix", k.Suffix));
  return r.Read("in", k.In);
}

// Reads the same members whatever the type is; the type itself is not looked at, so members that a
// type has no use for are kept too.
Status DecodeAuthMethod(const ObjectReader& r, AuthMethod& a) {
  RETURN_IF_ERROR(r.Read("name", a.Name));
  RETURN_IF_ERROR(r.Read("type", a.Type));
  RETURN_IF_ERROR(r.Read("description", a.Description));
  {
    // Keys has no presence mark, so this repeats the steps of ReadList without one: a missing key
    // changes nothing, null clears the keys, and an array replaces them only after each element
    // has decoded.
    const Value* v = r.Find("keys");
    if (v != nullptr) {
      if (v->IsNull()) {
        a.Keys.clear();
      } else if (!v->IsArray()) {
        return core::Fail(
            UnmarshalTypeError(UnmarshalKindName(v->kind()), r.Site("keys"), "[]AuthMethodKey"));
      } else {
        std::vector<AuthMethodKey> keys;
        for (const Value& e : v->AsArray()) {
          keys.emplace_back();
          RETURN_IF_ERROR(
              DecodeRecord(e, keys.back(), r.Site("keys"), "AuthMethodKey", DecodeAuthMethodKey));
        }
        a.Keys = std::move(keys);
      }
    }
  }
  RETURN_IF_ERROR(r.Read("tokenUrl", a.TokenUrl));
  RETURN_IF_ERROR(r.Read("clientId", a.ClientId));
  RETURN_IF_ERROR(ReadStrings(r, "scopes", a.Scopes));
  RETURN_IF_ERROR(ReadVariableRefs(r, a.Variables));
  RETURN_IF_ERROR(ReadLinks(r, "links", a.Links));
  // These three are plain records, not optionals, so after decoding an absent one can't be told
  // from an empty one.
  RETURN_IF_ERROR(r.ReadObject("user", "AuthFieldMetadata", a.User, DecodeAuthFieldMetadata));
  RETURN_IF_ERROR(
      r.ReadObject("password", "AuthFieldMetadata", a.Password, DecodeAuthFieldMetadata));
  return r.ReadObject("token", "AuthFieldMetadata", a.Token, DecodeAuthFieldMetadata);
}

Status DecodeFetchOptions(const ObjectReader& r, FetchOptions& f) {
  RETURN_IF_ERROR(r.Read("query", f.Query));
  // The id of each parameter is the member name in the object. Its value may be JSON of any kind
  // and is kept undecoded.
  RETURN_IF_ERROR(ReadMap(r, "params", f.Params, "FetchOptionsParam",
                          [](const ObjectReader& r, FetchOptionsParam& p) -> Status {
                            RETURN_IF_ERROR(r.Read("type", p.Type));
                            return r.Read("value", p.Value);
                          }));
  RETURN_IF_ERROR(r.Read("valueField", f.ValueField));
  RETURN_IF_ERROR(r.Read("labelField", f.LabelField));
  return r.Read("descriptionField", f.DescriptionField);
}

// The default, hidden and option values are kept as JSON values, while required is a plain bool.
// The writer follows the same split.
Status DecodeQueryParam(const ObjectReader& r, QueryParam& p) {
  RETURN_IF_ERROR(r.Read("name", p.Name));
  RETURN_IF_ERROR(r.Read("description", p.Description));
  RETURN_IF_ERROR(r.Read("placeholder", p.Placeholder));
  RETURN_IF_ERROR(r.Read("key", p.Key));
  RETURN_IF_ERROR(r.Read("type", p.Type));
  RETURN_IF_ERROR(r.Read("itemType", p.ItemType));
  RETURN_IF_ERROR(r.Read("component", p.Component));
  RETURN_IF_ERROR(r.Read("default", p.Default));
  RETURN_IF_ERROR(r.Read("in", p.In));
  RETURN_IF_ERROR(r.Read("required", p.Required));
  RETURN_IF_ERROR(r.Read("hidden", p.Hidden));
  RETURN_IF_ERROR(ReadList(r, "options", p.Options, "QueryParamOption",
                           [](const Value& e, QueryParamOption& o, const DecodeSite& site) {
                             return DecodeRecord(
                                 e, o, site, "QueryParamOption",
                                 [](const ObjectReader& r, QueryParamOption& o) -> Status {
                                   RETURN_IF_ERROR(r.Read("value", o.Value));
                                   RETURN_IF_ERROR(r.Read("label", o.Label));
                                   return r.Read("description", o.Description);
                                 });
                           }));
  return ReadOptional(r, "fetchOptions", p.FetchOptions, "FetchOptions", DecodeFetchOptions);
}

Status DecodeFieldOverride(const ObjectReader& r, FieldOverride& f) {
  RETURN_IF_ERROR(r.Read("name", f.Name));
  RETURN_IF_ERROR(r.Read("alias", f.Alias));
  RETURN_IF_ERROR(r.Read("format", f.Format));
  return r.Read("timeFormat", f.TimeFormat);
}

Status DecodeParsingOptions(const ObjectReader& r, QueryParsingOption& o) {
  RETURN_IF_ERROR(r.Read("format", o.Format));
  RETURN_IF_ERROR(r.Read("framer", o.Framer));
  RETURN_IF_ERROR(r.Read("rootSelector", o.RootSelector));
  // The field overrides have to be read last, because a missing or null member returns from the
  // whole function here.
  const Value* v = r.Find("fieldOverrides");
  if (v == nullptr) return {};
  if (v->IsNull()) {
    o.FieldOverrides.clear();
    return {};
  }
  if (!v->IsArray()) {
    return core::Fail(UnmarshalTypeError(UnmarshalKindName(v->kind()), r.Site("fieldOverrides"),
                                         "[]FieldOverride"));
  }
  // Collected apart from `o`, so the old overrides stay in place if an element fails.
  std::vector<FieldOverride> items;
  for (const Value& e : v->AsArray()) {
    items.emplace_back();
    RETURN_IF_ERROR(DecodeRecord(e, items.back(), r.Site("fieldOverrides"), "FieldOverride",
                                 DecodeFieldOverride));
  }
  o.FieldOverrides = std::move(items);
  return {};
}

// Reads the members of all pagination types without regard to which belong together;
// ValidatePagination judges that later. The three numbers are optionals, so a firstPage of 0 stays
// distinct from one that was not given.
Status DecodePagination(const ObjectReader& r, Pagination& p) {
  RETURN_IF_ERROR(r.Read("type", p.Type));
  RETURN_IF_ERROR(r.Read("limitParam", p.LimitParam));
  RETURN_IF_ERROR(r.Read("offsetParam", p.OffsetParam));
  RETURN_IF_ERROR(r.Read("pageParam", p.PageParam));
  RETURN_IF_ERROR(r.Read("firstPage", p.FirstPage));
  RETURN_IF_ERROR(r.Read("sizeParam", p.SizeParam));
  RETURN_IF_ERROR(r.Read("pageSize", p.PageSize));
  RETURN_IF_ERROR(r.Read("cursorSelector", p.CursorSelector));
  RETURN_IF_ERROR(r.Read("cursorParam", p.CursorParam));
  RETURN_IF_ERROR(r.Read("in", p.In));
  return r.Read("maxPages", p.MaxPages);
}

// The parsing options are a plain record, while the error handler and pagination are optionals,
// because for those two it matters whether the document has them at all: a query with no
// pagination skips its checks.
Status DecodeQuery(const ObjectReader& r, Query& q) {
  RETURN_IF_ERROR(r.Read("name", q.Name));
  RETURN_IF_ERROR(r.Read("category", q.Category));
  RETURN_IF_ERROR(r.Read("description", q.Description));
  RETURN_IF_ERROR(r.Read("path", q.Path));
  RETURN_IF_ERROR(r.Read("method", q.Method));
  RETURN_IF_ERROR(r.Read("executor", q.Executor));
  RETURN_IF_ERROR(r.Read("bodyComposer", q.BodyComposer));
  RETURN_IF_ERROR(ReadList(r, "params", q.Params, "QueryParam",
                           [](const Value& e, QueryParam& p, const DecodeSite& site) {
                             return DecodeRecord(e, p, site, "QueryParam", DecodeQueryParam);
                           }));
  RETURN_IF_ERROR(
      r.ReadObject("parsingOptions", "QueryParsingOption", q.ParsingOptions, DecodeParsingOptions));
  RETURN_IF_ERROR(ReadLinks(r, "links", q.Links));
  RETURN_IF_ERROR(
      ReadOptional(r, "errorHandler", q.ErrorHandler, "ErrorHandler", DecodeErrorHandler));
  return ReadOptional(r, "pagination", q.Pagination, "Pagination", DecodePagination);
}

// The sections may be read in any order, since no decoder looks into another section.
Status DecodeDefinitions(const ObjectReader& r, SpecDefinitions& d) {
  RETURN_IF_ERROR(ReadMap(r, "variables", d.Variables, "Variable", DecodeVariable));
  RETURN_IF_ERROR(ReadMap(r, "services", d.Services, "Service", DecodeService));
  RETURN_IF_ERROR(ReadMap(r, "servers", d.Servers, "Server", DecodeServer));
  RETURN_IF_ERROR(ReadMap(r, "authMethods", d.AuthMethods, "AuthMethod", DecodeAuthMethod));
  return ReadMap(r, "queries", d.Queries, "Query", DecodeQuery);
}

// The top-level "services" is a list of ids, whereas "services" inside "$defs" maps ids to
// records. Validate later looks up the first in the second.
Status DecodeSpec(const ObjectReader& r, Spec& s) {
  RETURN_IF_ERROR(r.Read("name", s.Name));
  RETURN_IF_ERROR(r.Read("description", s.Description));
  RETURN_IF_ERROR(r.Read("version", s.Version));
  RETURN_IF_ERROR(r.Read("schemaVersion", s.SchemaVersion));
  RETURN_IF_ERROR(r.Read("services", s.Services));
  return r.ReadObject("$defs", "SpecDefinitions", s.Definitions, DecodeDefinitions);
}

// ---- Writing ----

using core::json::JsonWriter;

// Writes one Spec through a single JsonWriter. A key must be followed by a value, so a helper that
// may leave its member out decides that before it writes the key.
class SpecWriter {
 public:
  explicit SpecWriter(std::string& out) : w_(out) {}

  void WriteSpec(const pluginspec::Spec& s) {
    w_.BeginObject();
    Str("name", s.Name, true);
    Str("description", s.Description, true);
    Str("version", s.Version, true);
    Str("schemaVersion", s.SchemaVersion, true);
    // An empty list is left out, not written as []. Load refuses such a document either way, since
    // Validate wants at least one service.
    if (!s.Services.empty()) {
      w_.Key("services");
      Strings(s.Services);
    }
    // "$defs" and its five maps are written even when there is nothing in them: a null map becomes
    // null and an empty one {}.
    w_.Key("$defs").BeginObject();
    MapOf("variables", s.Definitions.Variables, [this](const pluginspec::Variable& v) { this->WriteVariable(v); });
    MapOf("services", s.Definitions.Services, [this](const pluginspec::Service& v) { this->WriteService(v); });
    MapOf("servers", s.Definitions.Servers, [this](const pluginspec::Server& v) { this->WriteServer(v); });
    MapOf("authMethods", s.Definitions.AuthMethods,
          [this](const pluginspec::AuthMethod& v) { this->WriteAuthMethod(v); });
    MapOf("queries", s.Definitions.Queries, [this](const pluginspec::Query& v) { this->WriteQuery(v); });
    w_.EndObject();
    w_.EndObject();
  }

 private:
  // By default an empty string is still written: an empty icon gives "icon":"". With `omit_empty`
  // the whole member is dropped, so each caller's flag is part of the output format.
  void Str(std::string_view key, const std::string& v, bool omit_empty = false) {
    if (omit_empty && v.empty()) return;
    w_.Key(key).String(v);
  }
  // Writes only the array, so the caller must have written the key. It takes plain vectors, for
  // which null is not a case; StringList deals with null before calling it.
  void Strings(const std::vector<std::string>& v) {
    w_.BeginArray();
    for (const auto& s : v) w_.String(s);
    w_.EndArray();
  }
  void StringList(std::string_view key, const List<std::string>& v) {
    w_.Key(key);
    if (v.IsNull()) {
      w_.Null();
      return;
    }
    Strings(v);
  }
  // Values of any JSON kind are written with their object members sorted.
  void Any(const JsonValue& v) {
    core::json::WriteOptions opts;
    // Makes the text independent of the order in which the members were stored: {"b":1,"a":2}
    // comes out as {"a":2,"b":1}.
    opts.sort_keys = true;
    // The value is already JSON text here; passing it to String would turn it into a quoted
    // string.
    w_.Raw(core::json::Write(v, opts));
  }
  // `write` must produce exactly one value for each element and no key, or the array would not be
  // valid JSON.
  template <typename T, typename F>
  void ListOf(std::string_view key, const List<T>& v, F&& write) {
    w_.Key(key);
    if (v.IsNull()) {
      w_.Null();
      return;
    }
    w_.BeginArray();
    for (const T& e : v) write(e);
    w_.EndArray();
  }
  // The key of each entry is written here, so `write` adds only the value. Entries come in the
  // iteration order of the map.
  template <typename M, typename F>
  void MapOf(std::string_view key, const M& m, F&& write) {
    w_.Key(key);
    if (m.IsNull()) {
      w_.Null();
      return;
    }
    w_.BeginObject();
    for (const auto& [id, v] : m) {
      w_.Key(id);
      write(v);
    }
    w_.EndObject();
  }
  // An empty list writes no member at all, but within a link all four strings are written, empty
  // or not.
  void Links(const std::vector<Link>& links) {
    if (links.empty()) return;
    w_.Key("links").BeginArray();
    for (const Link& l : links) {
      w_.BeginObject();
      Str("href", l.Href);
      Str("text", l.Text);
      Str("icon", l.Icon);
      Str("role", l.Role);
      w_.EndObject();
    }
    w_.EndArray();
  }
  // A handler that is set but has two empty strings is written as {}, which ReadOptional reads
  // back as set.
  void ErrorHandlerRef(const std::optional<ErrorHandler>& h) {
    if (!h) return;
    w_.Key("errorHandler").BeginObject();
    Str("errorFormat", h->ErrorFormat, true);
    Str("errorSelector", h->ErrorSelector, true);
    w_.EndObject();
  }
  void VariableRefs(const List<VariableRef>& refs) {
    ListOf("variables", refs, [this](const VariableRef& r) {
      w_.BeginObject();
      Str("ref", r.Ref);
      w_.Key("hidden").Bool(r.Hidden);
      w_.EndObject();
    });
  }
  // The strings are written even when empty, unlike those at the top level of the Spec or in a
  // query.
  void WriteVariable(const pluginspec::Variable& v) {
    w_.BeginObject();
    Str("name", v.Name);
    Str("description", v.Description);
    Str("placeholder", v.Placeholder);
    Str("default", v.Default);
    ListOf("options", v.Options, [this](const VariableOption& o) {
      w_.BeginObject();
      Str("value", o.Value);
      Str("label", o.Label);
      Str("description", o.Description);
      w_.EndObject();
    });
    w_.EndObject();
  }
  void WriteService(const pluginspec::Service& s) {
    w_.BeginObject();
    Str("type", s.Type);
    Str("name", s.Name);
    Str("description", s.Description);
    StringList("servers", s.Servers);
    StringList("healthChecks", s.HealthChecks);
    StringList("queries", s.Queries);
    ErrorHandlerRef(s.ErrorHandler);
    w_.EndObject();
  }
  void WriteServer(const pluginspec::Server& s) {
    w_.BeginObject();
    Str("name", s.Name);
    Str("description", s.Description);
    Str("url", s.URL);
    VariableRefs(s.Variables);
    StringList("authMethods", s.AuthMethods);
    w_.EndObject();
  }
  // Always writes the object, as {} when the three strings are empty, because the record has no
  // unset state to express.
  void FieldMetadata(std::string_view key, const AuthFieldMetadata& m) {
    w_.Key(key).BeginObject();
    Str("label", m.Label, true);
    Str("description", m.Description, true);
    Str("placeholder", m.Placeholder, true);
    w_.EndObject();
  }
  // Of the direct members only the description, keys and links are left out when empty. An auth
  // method without a token URL still gets "tokenUrl":"".
  void WriteAuthMethod(const pluginspec::AuthMethod& a) {
    w_.BeginObject();
    Str("name", a.Name);
    Str("type", a.Type);
    Str("description", a.Description, true);
    if (!a.Keys.empty()) {
      w_.Key("keys").BeginArray();
      for (const AuthMethodKey& k : a.Keys) {
        w_.BeginObject();
        Str("key", k.Key);
        Str("name", k.Name);
        Str("description", k.Description);
        Str("placeholder", k.Placeholder);
        Str("prefix", k.Prefix);
        Str("suffix", k.Suffix);
        Str("in", k.In);
        w_.EndObject();
      }
      w_.EndArray();
    }
    Str("tokenUrl", a.TokenUrl);
    Str("clientId", a.ClientId);
    StringList("scopes", a.Scopes);
    VariableRefs(a.Variables);
    Links(a.Links);
    FieldMetadata("user", a.User);
    FieldMetadata("password", a.Password);
    FieldMetadata("token", a.Token);
    w_.EndObject();
  }
  void FetchOptionsRef(const std::optional<FetchOptions>& f) {
    if (!f) return;
    w_.Key("fetchOptions").BeginObject();
    Str("query", f->Query, true);
    // A null map is left out here, whereas MapOf would write null; an empty map that is present
    // still gives {}.
    if (!f->Params.IsNull()) {
      w_.Key("params").BeginObject();
      for (const auto& [key, p] : f->Params) {
        w_.Key(key).BeginObject();
        Str("type", p.Type);
        w_.Key("value");
        Any(p.Value);
        w_.EndObject();
      }
      w_.EndObject();
    }
    Str("valueField", f->ValueField, true);
    Str("labelField", f->LabelField, true);
    Str("descriptionField", f->DescriptionField, true);
    w_.EndObject();
  }
  void Param(const QueryParam& p) {
    w_.BeginObject();
    Str("name", p.Name);
    Str("description", p.Description);
    Str("placeholder", p.Placeholder);
    Str("key", p.Key);
    Str("type", p.Type);
    Str("itemType", p.ItemType);
    Str("component", p.Component);
    // A null default is left out, so a default given as null and one not given look the same in
    // the output. The hidden value below is written even when it is null.
    if (!p.Default.IsNull()) {
      w_.Key("default");
      Any(p.Default);
    }
    Str("in", p.In);
    w_.Key("required").Bool(p.Required);
    w_.Key("hidden");
    Any(p.Hidden);
    ListOf("options", p.Options, [this](const QueryParamOption& o) {
      w_.BeginObject();
      w_.Key("value");
      Any(o.Value);
      Str("label", o.Label);
      Str("description", o.Description);
      w_.EndObject();
    });
    FetchOptionsRef(p.FetchOptions);
    w_.EndObject();
  }
  // The object appears for each query, as {} if nothing is set. Inside it, empty strings and an
  // empty list of overrides are dropped, and so are the empty strings of each override.
  void ParsingOptions(const QueryParsingOption& o) {
    w_.Key("parsingOptions").BeginObject();
    Str("format", o.Format, true);
    Str("framer", o.Framer, true);
    Str("rootSelector", o.RootSelector, true);
    if (!o.FieldOverrides.empty()) {
      w_.Key("fieldOverrides").BeginArray();
      for (const FieldOverride& f : o.FieldOverrides) {
        w_.BeginObject();
        Str("name", f.Name, true);
        Str("alias", f.Alias, true);
        Str("format", f.Format, true);
        Str("timeFormat", f.TimeFormat, true);
        w_.EndObject();
      }
      w_.EndArray();
    }
    w_.EndObject();
  }
  // Tests whether a number is set, not whether it is zero: firstPage 0 is written as
  // "firstPage":0, while an unset one writes nothing.
  void Int(std::string_view key, const std::optional<int64_t>& v) {
    if (v) w_.Key(key).Int(*v);
  }
  // Writes the stored members, not the effective ones: an absent maxPages stays absent and is not
  // replaced by its default, and the place is taken from In, not from Location().
  void PaginationRef(const std::optional<Pagination>& p) {
    if (!p) return;
    w_.Key("pagination").BeginObject();
    Str("type", p->Type, true);
    Str("limitParam", p->LimitParam, true);
    Str("offsetParam", p->OffsetParam, true);
    Str("pageParam", p->PageParam, true);
    Int("firstPage", p->FirstPage);
    Str("sizeParam", p->SizeParam, true);
    Int("pageSize", p->PageSize);
    Str("cursorSelector", p->CursorSelector, true);
    Str("cursorParam", p->CursorParam, true);
    Str("in", p->In, true);
    Int("maxPages", p->MaxPages);
    w_.EndObject();
  }
  void WriteQuery(const pluginspec::Query& q) {
    w_.BeginObject();
    Str("name", q.Name, true);
    Str("category", q.Category, true);
    Str("description", q.Description, true);
    Str("path", q.Path, true);
    Str("method", q.Method, true);
    Str("executor", q.Executor, true);
    Str("bodyComposer", q.BodyComposer, true);
    // Unlike the strings above, the list is not dropped when empty: it becomes null or []
    // according to its presence mark.
    ListOf("params", q.Params, [this](const QueryParam& p) { Param(p); });
    ParsingOptions(q.ParsingOptions);
    Links(q.Links);
    ErrorHandlerRef(q.ErrorHandler);
    PaginationRef(q.Pagination);
    w_.EndObject();
  }

  // Shared by all helpers, so each object or array that one of them begins must be ended before
  // the next member of the enclosing object is written.
  JsonWriter w_;
};

}  // namespace

// Follows the ids from the listed services down and returns the first problem. Each id is tested
// for being empty before it is looked up, so an empty id gets its own message instead of
// "definition not found".
core::Status Spec::Validate() const {
  if (Services.empty()) return core::Fail("no services defined in the plugin");
  for (size_t i = 0; i < Services.size(); ++i) {
    const std::string& id = Services[i];
    // The index counts from 0: the services ["a", ""] report index 1, provided "a" itself passes.
    if (id.empty()) return core::Fail(core::Sprintf("invalid/empty spec id found in index %d", i));
    auto svc = Definitions.Services.find(id);
    if (svc == Definitions.Services.end()) {
      return core::Fail(core::Sprintf("definition not found for service id %s", id));
    }
    for (const std::string& server_id : svc->second.Servers) {
      if (server_id.empty()) {
        return core::Fail(core::Sprintf("empty server id found in the service %s", id));
      }
      auto server = Definitions.Servers.find(server_id);
      if (server == Definitions.Servers.end()) {
        return core::Fail(
            core::Sprintf("definition not found for server id %s in service %s", server_id, id));
      }
      // A server used by two services is checked once under each, so the message names the service
      // through which it was reached first.
      for (const std::string& auth_id : server->second.AuthMethods) {
        if (auth_id.empty()) {
          return core::Fail(core::Sprintf("empty auth method id found in the service %s, server %s",
                                          id, server_id));
        }
        if (Definitions.AuthMethods.find(auth_id) == Definitions.AuthMethods.end()) {
          return core::Fail(
              core::Sprintf("definition not found for auth method id %s in service %s, server %s",
                            auth_id, id, server_id));
        }
      }
    }
    for (const std::string& query_id : svc->second.Queries) {
      if (query_id.empty()) {
        return core::Fail(core::Sprintf("empty query id found in the service %s", id));
      }
      if (Definitions.Queries.find(query_id) == Definitions.Queries.end()) {
        return core::Fail(
            core::Sprintf("definition not found for query id %s in service %s", query_id, id));
      }
    }
  }
  // Covers all defined queries, including those that no service names, so a bad pagination fails
  // the spec even if nothing refers to its query.
  for (const auto& [id, query] : Definitions.Queries) {
    if (auto st = ValidatePagination(id, query); !st) return st;
  }
  return {};
}

// Returns a Spec only if it both decodes and validates. The two prefixes tell the stages apart:
// text that is not a readable spec gives "error parsing", a readable one with a dangling id "error
// while validating".
core::Result<Spec> Load(std::string_view document) {
  Spec spec;
  auto decoded = core::json::DecodeJSON(document, "Spec", spec, DecodeSpec);
  if (!decoded) {
    return core::Fail(core::Sprintf("error parsing the plugin spec. %s", decoded.error().Text()));
  }
  if (auto v = spec.Validate(); !v) {
    return core::Fail(core::Sprintf("error while validating the spec. %s", v.error().Text()));
  }
  return spec;
}

// Writes the Spec as it stands, without validating it first. The writer is a temporary that is
// gone before `out` is returned.
std::string ToJSON(const Spec& spec) {
  std::string out;
  SpecWriter(out).WriteSpec(spec);
  return out;
}

}  // namespace pluginspec
