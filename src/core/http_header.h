// HTTP header names and header sets.
//
// `CanonicalHeaderKey` gives the usual MIME form of a header name
// ("x-id-token" -> "X-Id-Token"). `HttpHeader` is a header set: canonical
// name -> values in the order they were added, iterated in ascending name
// order. A plain value type; a const set is safe to read from many threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// RFC 9110 token characters, the bytes a header name may hold.
bool IsHeaderTokenChar(unsigned char c);

// True when `s` is an RFC 9110 token: not empty and made of token characters
// only. HTTP methods and header names are tokens.
bool IsHeaderToken(std::string_view s);

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the other letters lower case. A name holding a
// byte that is not a valid header-name character (a blank, a colon, a
// non-ASCII byte, ...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class HttpHeader {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Each operation canonicalises `name` first.
  void Add(std::string_view name, std::string value);
  // Replaces all values of `name` with this one.
  void Set(std::string_view name, std::string value);
  // Replaces all values of `name` (an empty list removes the name).
  void SetValues(std::string_view name, std::vector<std::string> values);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  // All values of `name`; empty when absent.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  const Map& entries() const { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;

 private:
  Map map_;
};

}  // namespace core
