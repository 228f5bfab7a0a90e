// URLs of outgoing requests: parsing, serialisation and the two escapings that
// request building needs (query components and single path segments).
//
// `ParseUrl` follows the common web-client conventions: it accepts relative
// references and keeps the path in its escaped form as written, and it fails
// only on input that cannot be a URL (control characters, bad percent escapes,
// a bad port, a missing scheme before ':'). Errors read like
// `parse "http://x:y": invalid port ":y" after host`. All functions are pure
// and safe for concurrent use; every one runs in time linear in its input.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace backend::httpclient {

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the rest after "scheme:" of a non-hierarchical URL
  bool has_user = false;
  std::string user;                     // as written (escaped)
  std::optional<std::string> password;  // as written (escaped)
  std::string host;                     // host or host:port; IPv6 literals keep their brackets
  std::string path;                     // escaped path, as written
  bool force_query = false;             // a "?" with nothing after it
  std::string raw_query;                // without the "?"
  std::string fragment;                 // escaped, without the "#"

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, or empty.
  std::string Port() const;

  // The URL as text. Bytes that may not appear literally in a path (blanks,
  // quotes, non-ASCII, ...) are percent-escaped; existing escapes stay.
  std::string String() const;
  // As String, with any password replaced by "xxxxx": the form for logs and errors.
  std::string Redacted() const;
};

// Parses an absolute URL or a relative reference.
core::Result<Url> ParseUrl(std::string_view text);

// The target of the reference `ref` read against `base` (RFC 3986 section
// 5.2.2): a reference with a scheme stands alone, one with an authority keeps
// only base's scheme, a path is merged with base's path; dot segments are
// removed and the fragment is ref's.
Url ResolveReference(const Url& base, const Url& ref);

// Escapes a query-string component: unreserved characters stay, a blank
// becomes "+", every other byte a %XX escape.
std::string QueryEscape(std::string_view s);
// Escapes a text so that it is exactly one path segment: unreserved
// characters, sub-delimiters, ":" and "@" stay; everything else ("/", "?",
// "#", "%" among them) becomes a %XX escape.
std::string PathSegmentEscape(std::string_view s);
// Reverses QueryEscape ("+" is a blank); fails on a bad escape.
core::Result<std::string> QueryUnescape(std::string_view s);

// Query values: a multimap from key to values, encoded in ascending key order,
// each pair as key=value with both sides query-escaped, joined by "&".
class Values {
 public:
  void Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }
  void Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }
  // The first value under `key`, or empty.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Reads a query string ("a=1&b=2+3"); pairs with bad escapes are skipped.
Values ParseQuery(std::string_view raw_query);

}  // namespace backend::httpclient
