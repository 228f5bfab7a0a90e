#include "pluginclient/macros.h"

#include <unordered_map>
#include <vector>

#include "core/strings.h"
#include "core/timelayout.h"

namespace pluginclient {
namespace {using core::ReplaceAll;

std::string IsoForm(const core::Time& t) {
  return core::FormatTime(t.UTC(), "2006-01-02T15:04:05.999Z07:00");
}

// The replacement of one time macro with argument `arg` for instant `t`.
std::string Replacement(std::string_view arg, const core::Time& t) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = arg.find(',', start);
    parts.push_back(arg.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                       : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts[0].empty()) return std::to_string(t.UnixMilli());
  if (parts[0] == "date" && (parts.size() == 1 || parts[1] == ":iso")) return IsoForm(t);
  std::string_view format = arg;
  if (format.substr(0, 5) == "date:") format.remove_prefix(5);
  if (format == "iso") return IsoForm(t);
  if (format == "seconds") return std::to_string(t.Unix());
  return core::FormatTime(t, MacroFormatToLayout(format));
}

// One macro step: every match of "${__<name>:?(.*?)}" (the argument ends at
// the first "}" and cannot span a line feed) is replaced, then the text is
// trimmed. Matches with the same text share one replacement.
std::string ApplyTimeMacro(std::string_view text, std::string_view name, const core::Time& t) {
  const std::string head = "${__" + std::string(name);
  std::string out;
  std::unordered_map<std::string_view, std::string> cache;
  size_t pos = 0;       // copied up to here
  size_t search = 0;    // next place a match may start
  size_t close = 0;     // first "}" at or after the last query (monotone)
  size_t newline = 0;   // first "\n" at or after the last query (monotone)
  bool any = false;
  while (true) {
    size_t hit = text.find(head, search);
    if (hit == std::string_view::npos) break;
    size_t body = hit + head.size();
    if (close < body) close = text.find('}', body);
    if (close == std::string_view::npos) break;  // no closing brace anywhere further on
    if (newline < body) newline = text.find('\n', body);
    if (newline != std::string_view::npos && newline < close) {
      search = hit + 1;
      continue;
    }
    size_t arg_start = body;
    if (arg_start < close && text[arg_start] == ':') ++arg_start;
    std::string_view whole = text.substr(hit, close + 1 - hit);
    auto it = cache.find(whole);
    if (it == cache.end()) {
      it = cache.emplace(whole, Replacement(text.substr(arg_start, close - arg_start), t)).first;
    }
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    out.append(text.substr(pos, hit - pos)).append(it->second);
    pos = close + 1;
    search = pos;
  }
  if (!any) return std::string(core::TrimSpace(text));
  out.append(text.substr(pos));
  return std::string(core::TrimSpace(out));
}

}  // namespace

std::string MacroFormatToLayout(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"YYYY", "2006"}, {"YY", "06"}, {"MMMM", "January"}, {"MMM", "Jan"}, {"MM", "01"},
      {"M", "1"},       {"DD", "02"}, {"D", "2"},          {"hh", "03"},  {"h", "3"},
      {"HH", "15"},     {"mm", "04"}, {"m", "4"},          {"ss", "05"},  {"s", "5"},
      {"S", "0"},       {"A", "PM"},  {"zz", "MST"},       {"z", "MST"},  {"dddd", "Monday"},
      {"ddd", "Mon"},
  };
  std::string layout(format);
  for (const auto& [from, to] : kSteps) layout = ReplaceAll(layout, from, to);
  return layout;
}

core::Result<std::string> ApplyMacros(std::string_view text, const core::Time& from,
                                      const core::Time& to, const backend::User* user) {
  std::string out = ApplyTimeMacro(text, "from", from);
  out = ApplyTimeMacro(out, "timeFrom", from);
  out = ApplyTimeMacro(out, "to", to);
  out = ApplyTimeMacro(out, "timeTo", to);
  if (user != nullptr) {
    out = ReplaceAll(out, "${__user.name}", user->Name);
    out = ReplaceAll(out, "${__user.email}", user->Email);
    out = ReplaceAll(out, "${__user.login}", user->Login);
  }
  return out;
}

}  // namespace pluginclient
