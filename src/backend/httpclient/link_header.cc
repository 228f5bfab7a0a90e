#include "backend/httpclient/link_header.h"

#include "core/http_header.h"
#include "core/strings.h"

namespace backend::httpclient {
namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

// A cursor over one header line. Every method moves forward only.
class LinkScanner {
 public:
  explicit LinkScanner(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  void ToEnd() { i_ = s_.size(); }
  char Peek() const { return s_[i_]; }
  void Advance() { ++i_; }
  void SkipOws() {
    while (!AtEnd() && IsOws(Peek())) ++i_;
  }
  // Moves past the next comma that is not inside a quoted string (or to the
  // end): how a malformed link-value is passed over.
  void SkipElement() {
    bool quoted = false;
    for (; !AtEnd(); ++i_) {
      char c = Peek();
      if (quoted) {
        if (c == '\\') {
          ++i_;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        ++i_;
        return;
      }
    }
    i_ = s_.size();
  }
  std::string_view Token() {
    size_t start = i_;
    while (!AtEnd() && core::IsHeaderTokenChar(static_cast<unsigned char>(Peek()))) ++i_;
    return s_.substr(start, i_ - start);
  }
  // The content of a quoted string at the cursor, escapes resolved; absent
  // when it is not closed.
  std::optional<std::string> Quoted() {
    std::string out;
    ++i_;  // the opening quote
    while (!AtEnd()) {
      char c = Peek();
      ++i_;
      if (c == '"') return out;
      if (c == '\\') {
        if (AtEnd()) return std::nullopt;
        c = Peek();
        ++i_;
      }
      out.push_back(c);
    }
    return std::nullopt;
  }
  // The text up to `close`, moving past it; absent when there is none.
  std::optional<std::string_view> Until(char close) {
    size_t end = s_.find(close, i_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Whether the space-separated relation types of `rels` hold `rel`.
bool ListsRelation(std::string_view rels, std::string_view rel) {
  size_t i = 0;
  while (i < rels.size()) {
    while (i < rels.size() && (IsOws(rels[i]) || rels[i] == '\n' || rels[i] == '\r')) ++i;
    size_t start = i;
    while (i < rels.size() && !IsOws(rels[i]) && rels[i] != '\n' && rels[i] != '\r') ++i;
    if (i > start && core::EqualFoldAscii(rels.substr(start, i - start), rel)) return true;
  }
  return false;
}

struct ParsedLink {
  std::string_view target;
  std::optional<std::string> rel;
  bool anchored = false;
};

// One link-value at the scanner (which stands on "<"); absent when it is
// malformed, with the scanner moved past it either way.
std::optional<ParsedLink> ReadLink(LinkScanner& sc) {
  sc.Advance();
  auto target = sc.Until('>');
  if (!target) {
    // No ">" in the rest of the line: no later link can be complete either.
    sc.ToEnd();
    return std::nullopt;
  }
  ParsedLink link{*target, std::nullopt, false};
  while (true) {
    sc.SkipOws();
    if (sc.AtEnd()) return link;
    if (sc.Peek() == ',') {
      sc.Advance();
      return link;
    }
    if (sc.Peek() != ';') break;
    sc.Advance();
    sc.SkipOws();
    std::string_view name = sc.Token();
    if (name.empty()) break;
    sc.SkipOws();
    std::string value;
    if (!sc.AtEnd() && sc.Peek() == '=') {
      sc.Advance();
      sc.SkipOws();
      if (!sc.AtEnd() && sc.Peek() == '"') {
        auto quoted = sc.Quoted();
        if (!quoted) break;
        value = std::move(*quoted);
      } else {
        value = std::string(sc.Token());
      }
    }
    if (core::EqualFoldAscii(name, "rel")) {
      if (!link.rel) link.rel = std::move(value);
    } else if (core::EqualFoldAscii(name, "anchor")) {
      link.anchored = true;
    }
  }
  sc.SkipElement();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindLinkTarget(const std::vector<std::string>& values,
                                          std::string_view rel) {
  for (const std::string& line : values) {
    LinkScanner sc(line);
    while (true) {
      while (!sc.AtEnd() && (IsOws(sc.Peek()) || sc.Peek() == ',')) sc.Advance();
      if (sc.AtEnd()) break;
      if (sc.Peek() != '<') {
        sc.SkipElement();
        continue;
      }
      auto link = ReadLink(sc);
      if (link && !link->anchored && link->rel && ListsRelation(*link->rel, rel)) {
        return std::string(link->target);
      }
    }
  }
  return std::nullopt;
}

}  // namespace backend::httpclient
