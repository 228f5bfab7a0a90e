// The plugin spec: the JSON document that describes the remote REST API the
// plugin queries (services, their servers and auth methods, variables and the
// query definitions a panel may run).
//
// `Load` decodes a document leniently (unknown keys ignored, keys matched
// exactly or else without regard to letter case, wrong JSON types rejected)
// and validates its references; `ToJSON` writes a spec back in its document
// form (the editors read it). `CompiledInSpec` is the document built into the
// executable. Records are plain values, read-only after loading and safe to
// read from many threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace pluginspec {

using JsonValue = core::json::Value;

// A list that remembers whether the document had it: written as null when
// absent (or null) and empty, as [] when present and empty.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}  // NOLINT
  bool IsNull() const { return this->empty() && !present_; }
  void SetPresent(bool present = true) { present_ = present; }

 private:
  bool present_ = false;
};

// A map from id to record that remembers whether the document had it, as List.
template <typename V>
class Map : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  bool IsNull() const { return this->empty() && !present_; }
  void SetPresent(bool present = true) { present_ = present; }

 private:
  bool present_ = false;
};

// String types; the values the system acts on are listed in kValue constants.
using ServiceType = std::string;            // "rest"
using AuthType = std::string;               // "basic", "bearer", "api_keys", "oauth2_client_credentials", "none"
using ParamType = std::string;              // "string" (or ""), "number", "boolean", "object", "array"
using ItemType = std::string;               // "", "string", "number", "boolean", "object"
using FetchOptionsParamType = std::string;  // "const"
using ParsingOptionFormat = std::string;    // "timeseries"
using LinkRole = std::string;

inline constexpr std::string_view kServiceTypeRest = "rest";
inline constexpr std::string_view kAuthTypeNone = "none";
inline constexpr std::string_view kAuthTypeBasic = "basic";
inline constexpr std::string_view kAuthTypeBearer = "bearer";
inline constexpr std::string_view kAuthTypeApiKeys = "api_keys";
inline constexpr std::string_view kAuthTypeOAuth2ClientCredentials = "oauth2_client_credentials";

struct Link {
  std::string Href;
  std::string Text;
  std::string Icon;
  LinkRole Role;
};

struct ErrorHandler {
  std::string ErrorFormat;    // "text"; anything else means JSON
  std::string ErrorSelector;  // JSONata expression
};

struct VariableRef {
  std::string Ref;
  bool Hidden = false;
};

struct VariableOption {
  std::string Value;
  std::string Label;
  std::string Description;
};

struct Variable {
  std::string Name;
  std::string Description;
  std::string Placeholder;
  std::string Default;
  List<VariableOption> Options;
};

struct Service {
  ServiceType Type;
  std::string Name;
  std::string Description;
  List<std::string> Servers;
  List<std::string> HealthChecks;
  List<std::string> Queries;
  std::optional<pluginspec::ErrorHandler> ErrorHandler;
};

struct Server {
  std::string Name;
  std::string Description;
  std::string URL;
  List<VariableRef> Variables;
  List<std::string> AuthMethods;
};

struct AuthMethodKey {
  std::string Key;  // also the header name it is sent under
  std::string Name;
  std::string Description;
  std::string Placeholder;
  std::string Prefix;
  std::string Suffix;
  std::string In;
};

struct AuthFieldMetadata {
  std::string Label;
  std::string Description;
  std::string Placeholder;
};

struct AuthMethod {
  std::string Name;
  AuthType Type;
  std::string Description;
  std::vector<AuthMethodKey> Keys;
  std::string TokenUrl;
  std::string ClientId;
  List<std::string> Scopes;
  List<VariableRef> Variables;
  std::vector<Link> Links;
  AuthFieldMetadata User;
  AuthFieldMetadata Password;
  AuthFieldMetadata Token;
};

struct FetchOptionsParam {
  FetchOptionsParamType Type;
  JsonValue Value;
};

struct FetchOptions {
  std::string Query;
  // Written as {} when the document has it empty, left out when absent.
  Map<FetchOptionsParam> Params;
  std::string ValueField;
  std::string LabelField;
  std::string DescriptionField;
};

struct QueryParamOption {
  JsonValue Value;
  std::string Label;
  std::string Description;
};

struct QueryParam {
  std::string Name;
  std::string Description;
  std::string Placeholder;
  std::string Key;
  ParamType Type;
  pluginspec::ItemType ItemType;
  std::string Component;
  // Absent (null) when the definition has none.
  JsonValue Default;
  std::string In;  // "query", "path" or "body"
  bool Required = false;
  JsonValue Hidden;
  List<QueryParamOption> Options;
  std::optional<pluginspec::FetchOptions> FetchOptions;
};

struct FieldOverride {
  std::string Name;
  std::string Alias;
  std::string Format;
  std::string TimeFormat;
};

struct QueryParsingOption {
  ParsingOptionFormat Format;
  std::string Framer;
  std::string RootSelector;
  std::vector<FieldOverride> FieldOverrides;
};

// How the rows of a list that the API answers in pages are collected: one
// request per page, the pages' frames joined row-wise. `Type` picks the walk:
//   "offset"  LimitParam and OffsetParam carry PageSize and 0, PageSize, ...;
//             the walk ends at a page with fewer rows than PageSize.
//   "page"    PageParam carries FirstPage (default 1), FirstPage + 1, ...,
//             SizeParam (optional) carries PageSize; the walk ends at an
//             empty page, or a page with fewer rows than PageSize when set.
//   "cursor"  CursorSelector (a JSON path, else a JSONata expression) reads
//             the next cursor from each answer; CursorParam carries it; the
//             walk ends when the cursor is missing, null, empty or repeats.
//   "link"    follows the rel="next" target of the answer's Link header
//             while it stays on the scheme, host and port of the server.
// `In` places the parameters: "query" (also when empty), "header" or "body".
// Every walk ends after MaxPages pages (default kDefaultMaxPages).
struct Pagination {
  std::string Type;
  std::string LimitParam;
  std::string OffsetParam;
  std::string PageParam;
  std::optional<int64_t> FirstPage;
  std::string SizeParam;
  std::optional<int64_t> PageSize;
  std::string CursorSelector;
  std::string CursorParam;
  std::string In;
  std::optional<int64_t> MaxPages;

  std::string_view Location() const { return In.empty() ? std::string_view("query") : In; }
  int64_t MaxPagesOrDefault() const;
};

inline constexpr std::string_view kPaginationOffset = "offset";
inline constexpr std::string_view kPaginationPage = "page";
inline constexpr std::string_view kPaginationCursor = "cursor";
inline constexpr std::string_view kPaginationLink = "link";
inline constexpr int64_t kDefaultMaxPages = 10;
inline constexpr int64_t kMaxMaxPages = 1000;
inline constexpr int64_t kDefaultFirstPage = 1;

// A query definition.
struct Query {
  std::string Name;
  std::string Category;
  std::string Description;
  std::string Path;
  std::string Method;
  std::string Executor;
  std::string BodyComposer;
  List<QueryParam> Params;
  QueryParsingOption ParsingOptions;
  std::vector<Link> Links;
  std::optional<pluginspec::ErrorHandler> ErrorHandler;
  // Absent for a query answered in one request.
  std::optional<pluginspec::Pagination> Pagination;
};

// Checks the pagination of the definition `query_id`: a known type, the
// members that type needs, numbers in range, and no pagination parameter that
// the definition also declares in another location. No error when the
// definition has no pagination.
core::Status ValidatePagination(std::string_view query_id, const Query& query);

struct SpecDefinitions {
  Map<Variable> Variables;
  Map<Service> Services;
  Map<Server> Servers;
  Map<AuthMethod> AuthMethods;
  Map<Query> Queries;
};

struct Spec {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string SchemaVersion;
  std::vector<std::string> Services;
  SpecDefinitions Definitions;

  // Checks the spec's references (services, servers, auth methods, queries),
  // then the pagination of every query definition in ascending id order;
  // returns the first problem found.
  core::Status Validate() const;
};

// Decodes and validates a spec document. Errors:
//   "error parsing the plugin spec. <decoder's message>"
//   "error while validating the spec. <Validate's message>"
core::Result<Spec> Load(std::string_view document);

// The spec in its document form: compact JSON, record fields in document
// order, maps in ascending key order, omitted-when-empty keys left out, an
// absent list or map that is not omitted written as null.
std::string ToJSON(const Spec& spec);

// The spec document compiled into the executable (the Korimo management API,
// with the base URL chosen at build time).
std::string_view CompiledInSpec();

}  // namespace pluginspec
