// The rules a query definition's pagination must follow to be walked.
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/http_header.h"
#include "core/strings.h"
#include "pluginspec/spec.h"

namespace pluginspec {
namespace {

// One parameter that the walk sets: the member that names it and its name.
struct WalkParam {
  std::string_view member;
  // Points into the Pagination being checked, so a WalkParam must not outlive the query.
  const std::string* name;
};

}  // namespace

// Only an absent maxPages takes the default; a set one is returned as it is, without being
// clamped.
int64_t Pagination::MaxPagesOrDefault() const { return MaxPages.value_or(kDefaultMaxPages); }

// Checks the type, then the numbers, then the place and names, and returns the first problem
// found. A query without pagination passes.
core::Status ValidatePagination(std::string_view query_id, const Query& query) {
  if (!query.Pagination) return {};
  const Pagination& p = *query.Pagination;
  auto fail = [&](std::string message) {
    return core::Fail(core::Sprintf("pagination of query %s: %s", query_id, message));
  };
  auto missing = [&](std::string_view member) {
    return fail(core::Sprintf("type %s needs member %s", p.Type, member));
  };

  // Each branch below checks the members its type needs and lists the parameters it sets, so the
  // later checks can treat the types alike.
  std::vector<WalkParam> params;
  if (p.Type.empty()) return fail("missing member type");
  if (p.Type == kPaginationOffset) {
    if (p.LimitParam.empty()) return missing("limitParam");
    if (p.OffsetParam.empty()) return missing("offsetParam");
    if (!p.PageSize) return missing("pageSize");
    params = {{"limitParam", &p.LimitParam}, {"offsetParam", &p.OffsetParam}};
  } else if (p.Type == kPaginationPage) {
    if (p.PageParam.empty()) return missing("pageParam");
    params = {{"pageParam", &p.PageParam}};
    // sizeParam is optional, but once it is named it needs a pageSize to carry.
    if (!p.SizeParam.empty()) {
      if (!p.PageSize) return fail("type page with sizeParam needs member pageSize");
      params.push_back({"sizeParam", &p.SizeParam});
    }
  } else if (p.Type == kPaginationCursor) {
    if (p.CursorSelector.empty()) return missing("cursorSelector");
    if (p.CursorParam.empty()) return missing("cursorParam");
    params = {{"cursorParam", &p.CursorParam}};
  } else if (p.Type != kPaginationLink) {
    return fail(
        core::Sprintf("unknown type %s (known: offset, page, cursor, link)", core::Quote(p.Type)));
  }

  if (p.MaxPages && (*p.MaxPages < 1 || *p.MaxPages > kMaxMaxPages)) {
    return fail(core::Sprintf("maxPages %d is not between 1 and %d", *p.MaxPages, kMaxMaxPages));
  }
  // The numeric limits hold for every type: pageSize 0 fails even for a cursor walk, while
  // firstPage 0 passes.
  if (p.PageSize && *p.PageSize < 1) {
    return fail(core::Sprintf("pageSize %d is less than 1", *p.PageSize));
  }
  if (p.FirstPage && *p.FirstPage < 0) {
    return fail(core::Sprintf("firstPage %d is negative", *p.FirstPage));
  }
  // Returns before the place is looked at, so a link walk passes whatever its member in says.
  if (params.empty()) return {};  // a link walk sets no parameters

  const std::string_view in = p.Location();
  if (in != "query" && in != "header" && in != "body") {
    return fail(core::Sprintf("unknown location %s in member in (known: query, header, body)",
                              core::Quote(in)));
  }
  // The method "post" passes too, but an empty one does not.
  if (in == "body" && !core::EqualFoldAscii(query.Method, "POST")) {
    return fail("parameters in the body need method POST");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const WalkParam& a = params[i];
    if (in == "header" && !core::IsHeaderToken(*a.name)) {
      return fail(core::Sprintf("%s %s is not a header name", a.member, core::Quote(*a.name)));
    }
    // Starting at i + 1 compares each pair once: limitParam and offsetParam both named "n" fail
    // with i at 0 and j at 1.
    for (size_t j = i + 1; j < params.size(); ++j) {
      if (*params[j].name == *a.name) {
        return fail(core::Sprintf("%s and %s are both %s", a.member, params[j].member,
                                  core::Quote(*a.name)));
      }
    }
    // A declared parameter may share the name only in the same place: cursorParam "after" in the
    // query fails if "after" is declared in the header.
    for (const QueryParam& declared : query.Params) {
      if (declared.Key == *a.name && declared.In != in) {
        return fail(core::Sprintf("parameter %s is declared in %s, %s places it in %s",
                                  core::Quote(*a.name), core::Quote(declared.In), a.member,
                                  core::Quote(in)));
      }
    }
  }
  return {};
}

}  // namespace pluginspec
