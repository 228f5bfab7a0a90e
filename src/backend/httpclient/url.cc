/*
 * Splits URL text into its parts, writes the parts back as text, resolves references, and escapes
 * and reads query strings. `ParseUrl` cuts off the fragment, the scheme, the query and the
 * authority in this order, and what is left is the path; each cut relies on the earlier ones.
 * Parts stay escaped as written, and `Serialize` keeps existing escapes, so parsed text is not
 * escaped twice. The query helpers work apart from this: `ParseQuery` fills a `Values` through
 * `QueryUnescape`, and `Values::Encode` writes it back through `QueryEscape`.
 */
#include "backend/httpclient/url.h"

#include <cstdint>

#include "core/format.h"
#include "core/strings.h"

namespace backend::httpclient {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// The caller must have checked `c` with `IsHex`; other characters give a meaningless number. For
// 'F' the last line gives 5 + 10 = 15.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Takes an unsigned byte because a negative `char` would index before the digit table. 0xE9 splits
// into 14 and 9 and gives "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 15]);
}

// The URL and the message (which may quote a part of it) are cut to a
// bounded length: URLs carry parameter values.
core::Error ParseError(std::string_view url, std::string_view msg) {
  return core::Error(
      core::Sprintf("parse %s: %s", core::Quote(core::BoundedText(url)), core::BoundedText(msg)));
}

// Checks that every "%" starts a valid escape; returns the bad sequence otherwise.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a%2" the escape starts at 1, and 1 + 2 reaches the
    // size 3, so "%2" is returned as bad.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return std::nullopt;
}

// `port` includes its colon. Empty text and a bare ":" both pass, so "//host:" parses.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    // "%" passes here because the caller runs `BadEscape` afterwards, and "@" because the
    // authority is split at its last "@".
    if (c == ':' || c == '%' || c == '@') continue;
    return false;
  }
  return true;
}

// Keeps existing escapes and the characters a path may hold literally.
void AppendPathText(std::string& out, std::string_view s, bool allow_question) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // "%" goes through untouched, so literal percent signs must already be escaped. A "?" in a
    // path becomes "%3F", since it would otherwise start the query.
    if (ch == '%' || IsUnreserved(ch) || IsSubDelim(ch) || ch == '/' || ch == ':' ||
        ch == '@' || ch == '[' || ch == ']' || (allow_question && ch == '?')) {
      out.push_back(ch);
    } else {
      AppendEscaped(out, c);
    }
  }
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  // Brackets are handled first because the colons inside them do not start a port: "[::1]:80"
  // gives "::1".
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    // Starting after the bracket passes over the colons of the address: in "[::1]:8080" the search
    // begins at 5 and finds "8080".
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

namespace {

std::string Serialize(const Url& u, bool redact) {
  std::string out;
  out.reserve(u.scheme.size() + u.host.size() + u.path.size() + u.raw_query.size() + 8);
  if (!u.scheme.empty()) out.append(u.scheme).push_back(':');
  if (!u.opaque.empty()) {
    out.append(u.opaque);
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      if (!u.host.empty() || !u.path.empty() || u.has_user) out.append("//");
      if (u.has_user) {
        out.append(u.user);
        // A present but empty password keeps its colon, so "u:@h" and "u@h" stay distinct.
        if (u.password) {
          out.push_back(':');
          out.append(redact ? std::string("xxxxx") : *u.password);
        }
        out.push_back('@');
      }
      out.append(u.host);
    }
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out.push_back('/');
    AppendPathText(out, u.path, false);
  }
  // `force_query` keeps the lone "?" of "/a?", which an empty `raw_query` cannot express.
  if (u.force_query || !u.raw_query.empty()) out.append("?").append(u.raw_query);
  if (!u.fragment.empty()) {
    out.push_back('#');
    AppendPathText(out, u.fragment, true);
  }
  return out;
}

}  // namespace

std::string Url::String() const { return Serialize(*this, false); }
std::string Url::Redacted() const { return Serialize(*this, true); }

core::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could be negative and be
    // taken for control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return core::Fail(ParseError(text, "invalid control character in URL"));
    }
  }
  Url url;
  std::string_view rest = text;
  // The fragment goes first, so that a "?", "/" or ":" inside it is not mistaken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    if (auto bad = BadEscape(frag)) {
      return core::Fail(ParseError(text, core::Sprintf("invalid URL escape %s", core::Quote(*bad))));
    }
    url.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    // Not `= "*"`: GCC 12 takes that copy for an overlapping one (-Wrestrict).
    url.path.assign(1, '*');
    return url;
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme; "1x:y" is then refused below for
      // the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Fail(ParseError(text, "missing protocol scheme"));
      // "localhost:8080" also lands here: it gets the scheme "localhost" and, further down, the
      // opaque part "8080".
      url.scheme = core::ToLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // The query is already cut off here: "mailto:a?b=c" gives opaque "a" and query "b=c".
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return core::Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) host = authority.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
      size_t close = host.rfind(']');
      if (close == std::string_view::npos) {
        return core::Fail(ParseError(text, "missing ']' in host"));
      }
      std::string_view port = host.substr(close + 1);
      if (!ValidOptionalPort(port)) {
        return core::Fail(
            ParseError(text, core::Sprintf("invalid port %s after host", core::Quote(port))));
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      if (!ValidOptionalPort(port)) {
        return core::Fail(
            ParseError(text, core::Sprintf("invalid port %s after host", core::Quote(port))));
      }
    }
    if (auto bad = BadEscape(host)) {
      return core::Fail(ParseError(text, core::Sprintf("invalid URL escape %s", core::Quote(*bad))));
    }
    url.host = std::string(host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return core::Fail(ParseError(text, "invalid userinfo"));
      if (auto bad = BadEscape(userinfo)) {
        return core::Fail(
            ParseError(text, core::Sprintf("invalid URL escape %s", core::Quote(*bad))));
      }
      // Set even when the name is empty, so that the "@" of "//@h" is written back.
      url.has_user = true;
      // The first colon divides the two: "u:p:q" gives user "u" and password "p:q".
      size_t colon = userinfo.find(':');
      if (colon == std::string_view::npos) {
        url.user = std::string(userinfo);
      } else {
        url.user = std::string(userinfo.substr(0, colon));
        url.password = std::string(userinfo.substr(colon + 1));
      }
    }
  }
  if (auto bad = BadEscape(rest)) {
    return core::Fail(ParseError(text, core::Sprintf("invalid URL escape %s", core::Quote(*bad))));
  }
  url.path = std::string(rest);
  return url;
}

namespace {

// RFC 3986 section 5.2.4. Every step consumes input or moves it to the
// output, and a removed output segment was moved there once: linear time.
std::string RemoveDotSegments(std::string_view in) {
  static constexpr std::string_view kSlash = "/";
  std::string out;
  out.reserve(in.size());
  // Segments are stored with their leading slash, so cutting at the last slash removes one of
  // them. On empty output nothing happens: "/../a" gives "/a".
  auto drop_last_segment = [&out] {
    size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = kSlash;
    } else if (in.starts_with("/../")) {
      // Leaves the second slash as the start of the next segment: "/a/b/../c" goes on with "/c"
      // after "/b" is dropped, giving "/a/c".
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = kSlash;
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass a leading slash, so this branch takes at least one
      // character and the loop ends.
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

bool HasAuthority(const Url& u) { return !u.host.empty() || u.has_user; }

}  // namespace

Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    if (t.opaque.empty()) t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.fragment = ref.fragment;
  if (HasAuthority(ref)) {
    t.has_user = ref.has_user;
    t.user = ref.user;
    t.password = ref.password;
    t.host = ref.host;
    t.path = RemoveDotSegments(ref.path);
    t.raw_query = ref.raw_query;
    t.force_query = ref.force_query;
    return t;
  }
  // Base's opaque part survives only when the reference has no path, as with "#x"; otherwise it is
  // cleared further down.
  t.opaque = base.opaque;
  t.has_user = base.has_user;
  t.user = base.user;
  t.password = base.password;
  t.host = base.host;
  if (ref.path.empty()) {
    t.path = base.path;
    // A lone "?" counts as a query and so replaces base's; a reference without one keeps base's
    // query.
    const bool ref_has_query = !ref.raw_query.empty() || ref.force_query;
    t.raw_query = ref_has_query ? ref.raw_query : base.raw_query;
    t.force_query = ref_has_query ? ref.force_query : base.force_query;
    return t;
  }
  if (ref.path.front() == '/') {
    t.path = RemoveDotSegments(ref.path);
  } else if (HasAuthority(base) && base.path.empty()) {
    t.path = RemoveDotSegments("/" + ref.path);
  } else {
    size_t slash = base.path.rfind('/');
    // Base's path is kept up to and including its last slash: "/a/b" with "c" gives "/a/c".
    std::string merged =
        slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
    t.path = RemoveDotSegments(merged + ref.path);
  }
  t.opaque.clear();
  t.raw_query = ref.raw_query;
  t.force_query = ref.force_query;
  return t;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      // A literal "+" is not unreserved and becomes "%2B", so `QueryUnescape` can tell it from a
      // blank.
      out.push_back('+');
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@') {
      out.push_back(c);
    } else {
      // A blank becomes "%20" here, not "+", which this function leaves as a literal character.
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

core::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return core::Fail(core::Sprintf("invalid URL escape %s", core::Quote(s.substr(i, 3))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The decoded byte is not scanned again, so "%2525"
      // gives "%25".
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      // Each pair writes at least its "=", so output that is not empty means that a pair came
      // before.
      if (!out.empty()) out.push_back('&');
      out.append(k).push_back('=');
      out.append(QueryEscape(v));
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values values;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // A pair shorter than the remaining text is followed by an "&", which is skipped as well;
    // otherwise the text is used up.
    raw = pair.size() < raw.size() ? raw.substr(pair.size() + 1) : std::string_view{};
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Unescaping comes after splitting, so an escaped delimiter stays data: "a=b%26c" holds "b&c"
    // under "a".
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    values.Add(*k, std::move(*v));
  }
  return values;
}

}  // namespace backend::httpclient
