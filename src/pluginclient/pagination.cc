/*
 * Answers a paginated query with a loop of requests and joins the rows. QueryPages turns a
 * PageStep into a request, sends it, frames the answer and gives the frames to PageJoiner. It then
 * passes the row count, the response and the requested URL to PageWalk::Next, which returns the
 * next step or ends the walk. PageWalk keeps the position and the cursors and URLs already seen,
 * so one object serves one walk. Notices and the page count are added after the last page, and an
 * error on the way discards the rows joined so far.
 */
#include "pluginclient/pagination.h"

#include <set>
#include <utility>
#include <vector>

#include "backend/httpclient/link_header.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "data/frame.h"
#include "framing/selector.h"
#include "pluginclient/query.h"

namespace pluginclient {
namespace {

using core::json::Value;
using pluginspec::Pagination;

// One value that the walk places into a page's request.
struct PageParam {
  std::string name;
  Value value;  // a number (offset, page, size) or a string (cursor)
};

// The request of the next page: parameters to place into the first request,
// or, for link walks, the whole URL.
struct PageStep {
  std::vector<PageParam> params;
  std::optional<httpclient::Url> url;
};

// Why a walk stopped early, for the user.
constexpr std::string_view kLeftOriginNotice = "next page not followed: link to another origin";

// A walk value as URL and header text: integers in full, never in exponent form.
std::string ParamText(const Value& v) { return v.IsString() ? v.AsString() : v.NumberText(); }

// Gives an empty string when no request was built, so error answers can be composed without a
// check.
std::string RedactedUrl(const std::optional<httpclient::Request>& request) {
  return request ? request->url.Redacted() : std::string();
}

// Counts over the whole page, not per frame: two frames of 60 and 40 rows make 100, which fills a
// page of size 100. Null frames are skipped.
size_t RowsOf(const data::Frames& frames) {
  size_t rows = 0;
  for (const auto& f : frames) {
    if (f) rows += f->Rows();
  }
  return rows;
}

// Other schemes have no default here, so a missing port stays empty and matches only another
// missing port.
std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// The state of one walk: where the next page is, and the stop rules of the
// pagination type.
class PageWalk {
 public:
  PageWalk(const Pagination& p, httpclient::Url server)
      : p_(p),
        server_(std::move(server)),
        page_(p.FirstPage.value_or(pluginspec::kDefaultFirstPage)),
        cursor_selector_(p.CursorSelector, "cursor") {}

  // An offset walk starts with the limit and offset 0, a page walk with its first page number.
  // Cursor and link walks get an empty step, so their first request goes out as the query was
  // prepared. PageSize must be set for an offset walk, and for a page walk that has a SizeParam.
  PageStep First() const {
    PageStep step;
    if (p_.Type == pluginspec::kPaginationOffset) {
      step.params = {{p_.LimitParam, Value(*p_.PageSize)}, {p_.OffsetParam, Value(int64_t{0})}};
    } else if (p_.Type == pluginspec::kPaginationPage) {
      step.params = {{p_.PageParam, Value(page_)}};
      if (!p_.SizeParam.empty()) step.params.push_back({p_.SizeParam, Value(*p_.PageSize)});
    }
    return step;
  }

  // The step after a page of `rows` rows answered by `res` to a request for
  // `requested`; nullopt when the walk ends here. Fails when the cursor
  // selector cannot be evaluated.
  core::Result<std::optional<PageStep>> Next(size_t rows, const httpclient::Response& res,
                                             const httpclient::Url& requested) {
    PageStep step;
    if (p_.Type == pluginspec::kPaginationOffset) {
      const int64_t size = *p_.PageSize;
      // A short page is the last one. With size 100, a page of 100 rows moves the offset from 0 to
      // 100, while 99 rows end the walk. The addition runs only after a full page, and an overflow
      // ends the walk instead of wrapping the offset.
      if (rows < static_cast<uint64_t>(size) || __builtin_add_overflow(offset_, size, &offset_)) {
        return std::nullopt;
      }
      step.params = {{p_.LimitParam, Value(size)}, {p_.OffsetParam, Value(offset_)}};
    } else if (p_.Type == pluginspec::kPaginationPage) {
      // Without a PageSize only an empty page shows the end, which costs one request more than
      // there are pages with rows.
      if (rows == 0) return std::nullopt;
      if (p_.PageSize && rows < static_cast<uint64_t>(*p_.PageSize)) return std::nullopt;
      if (__builtin_add_overflow(page_, int64_t{1}, &page_)) return std::nullopt;
      step.params = {{p_.PageParam, Value(page_)}};
      if (!p_.SizeParam.empty()) step.params.push_back({p_.SizeParam, Value(*p_.PageSize)});
    } else if (p_.Type == pluginspec::kPaginationCursor) {
      auto cursor = ReadCursor(res.body);
      if (!cursor) return core::Fail(cursor.error());
      // The insert fails for a cursor seen before, so a server that repeats a cursor cannot keep
      // the walk going. The set stores a copy, which leaves the original free to be moved into the
      // step.
      if (!*cursor || !cursors_.insert(**cursor).second) return std::nullopt;
      step.params = {{p_.CursorParam, Value(std::move(**cursor))}};
    } else {
      // Link walks end quietly when the answer has no "next" link or its target cannot be parsed;
      // neither is an error.
      auto target = httpclient::FindLinkTarget(res.header.Values("Link"), "next");
      if (!target) return std::nullopt;
      auto ref = httpclient::ParseUrl(*target);
      if (!ref) return std::nullopt;
      // A relative link is read against the page it came from: "?page=3" in the answer to
      // "/items?page=2" leads to "/items?page=3".
      httpclient::Url next = httpclient::ResolveReference(requested, *ref);
      // Fragments are not sent to a server, so "/items#a" and "/items#b" must count as the same
      // page in urls_.
      next.fragment.clear();
      // QueryPages puts the service's credentials on the request for a linked URL, so the walk
      // must not leave the server's origin.
      if (!SameOrigin(next, server_)) {
        left_origin_ = true;
        return std::nullopt;
      }
      if (!urls_.insert(next.String()).second) return std::nullopt;
      step.url = std::move(next);
    }
    return step;
  }

  // Remembers the URL of a page that was requested, so a link walk never
  // fetches a page twice.
  void Requested(const httpclient::Url& url) { urls_.insert(url.String()); }
  bool LeftOrigin() const { return left_origin_; }

 private:
  // The next cursor of an answer; nullopt when it is missing, null or empty.
  core::Result<std::optional<std::string>> ReadCursor(std::string_view body) {
    return cursor_selector_.SelectText(body);
  }

  // Borrowed: the Pagination must outlive the walk.
  const Pagination& p_;
  httpclient::Url server_;
  int64_t offset_ = 0;
  int64_t page_;
  std::set<std::string> cursors_;
  // Filled by Requested for every walk type, but consulted only by link walks.
  std::set<std::string> urls_;
  framing::ValueSelector cursor_selector_;
  // Set by Next and read after the loop, where it becomes a notice on the first frame.
  bool left_origin_ = false;
};

std::string FieldTypeName(const data::Field& f) {
  return f.HasVector() ? std::string(f.Type().ItemTypeString()) : std::string("<none>");
}

std::string LabelsText(const data::Field& f) {
  return f.Labels ? f.Labels->String() : std::string();
}

// Why the fields of `page` differ from those of `ref`, or "" when they match.
std::string FieldsMismatch(const data::Frame& ref, const data::Frame& page) {
  // The common positions are compared first, so the first difference is the one named. With fields
  // a, b, c as reference, a page with a, c reports "c" in place of "b", and a page with a, b
  // reports that "c" is missing.
  const size_t n = std::min(ref.Fields.size(), page.Fields.size());
  for (size_t i = 0; i < n; ++i) {
    const data::Field& a = ref.Fields[i];
    const data::Field& b = page.Fields[i];
    if (a.Name != b.Name) {
      return core::Sprintf("field %s in place of %s", core::Quote(b.Name), core::Quote(a.Name));
    }
    if (a.HasVector() != b.HasVector() || a.Type() != b.Type()) {
      return core::Sprintf("field %s is %s, not %s", core::Quote(b.Name), FieldTypeName(b),
                           FieldTypeName(a));
    }
    if (LabelsText(a) != LabelsText(b)) {
      return core::Sprintf("field %s has labels {%s}, not {%s}", core::Quote(b.Name), LabelsText(b),
                           LabelsText(a));
    }
  }
  if (ref.Fields.size() > n)
    return core::Sprintf("field %s is missing", core::Quote(ref.Fields[n].Name));
  if (page.Fields.size() > n)
    return core::Sprintf("field %s is extra", core::Quote(page.Fields[n].Name));
  return {};
}

// Both frames must have passed FieldsMismatch: the loop indexes from.Fields by the field count of
// `to`, and AppendFrom relies on equal vector types.
void AppendRows(data::Frame& to, const data::Frame& from) {
  for (size_t i = 0; i < to.Fields.size(); ++i) {
    data::Field& dst = to.Fields[i];
    const data::Field& src = from.Fields[i];
    if (!dst.HasVector() || !src.HasVector()) continue;
    data::Vector& out = *dst.mutable_vector();
    const data::Vector& in = *src.vector();
    for (size_t row = 0; row < in.Len(); ++row) out.AppendFrom(in, row);
  }
}

}  // namespace

bool SameOrigin(const httpclient::Url& a, const httpclient::Url& b) {
  // A URL without a scheme matches nothing, not even another one without a scheme.
  if (a.scheme != b.scheme || a.scheme.empty()) return false;
  if (!core::EqualFoldAscii(a.Hostname(), b.Hostname())) return false;
  std::string pa = a.Port(), pb = b.Port();
  if (pa.empty()) pa = std::string(DefaultPort(a.scheme));
  if (pb.empty()) pb = std::string(DefaultPort(b.scheme));
  return pa == pb;
}

// The first page becomes the reference even when it is empty, so that an empty result still shows
// its structure. The first page with rows then replaces it: if page 1 has none and page 2 has
// five, page 2 is the reference that later errors name. `rows` is the caller's count for the page
// and is not recomputed here.
core::Status PageJoiner::Add(int64_t page, data::Frames frames, size_t rows) {
  // Nulls go first, because the code below pairs frames by index and dereferences them.
  std::erase(frames, nullptr);
  if (reference_page_ == 0 || (!has_rows_ && rows > 0)) {
    frames_ = std::move(frames);
    reference_page_ = page;
    has_rows_ = rows > 0;
    return {};
  }
  if (rows == 0) return {};
  auto mismatch = [&](const std::string& why) {
    return core::Fail(core::Sprintf("page %d of query %s does not match page %d: %s", page,
                                    query_id_, reference_page_, why));
  };
  if (frames.size() != frames_.size()) {
    return mismatch(core::Sprintf("%d frames, not %d", static_cast<int64_t>(frames.size()),
                                  static_cast<int64_t>(frames_.size())));
  }
  // The whole page is compared before a row is appended, so a refused page leaves frames_ as it
  // was.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]->Rows() == 0) continue;
    if (std::string why = FieldsMismatch(*frames_[i], *frames[i]); !why.empty()) {
      return mismatch(why);
    }
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]->Rows() > 0) AppendRows(*frames_[i], *frames[i]);
  }
  return {};
}

// Resetting reference_page_ makes the next Add start a new join instead of comparing with frames
// that were moved away.
data::Frames PageJoiner::Take() {
  reference_page_ = 0;
  has_rows_ = false;
  return std::move(frames_);
}

// The definition and query pointers must not be null, and the definition must hold a Pagination,
// which is read at once.
backend::DataResponse ServiceClient::QueryPages(const core::Context& ctx, PagedQuery paged) const {
  const Pagination& p = *paged.definition->Pagination;
  const std::string& query_id = paged.query_id;
  // Load checks this already; a spec built in code may not have been loaded.
  if (auto st = pluginspec::ValidatePagination(query_id, *paged.definition); !st) {
    return ErrorResponse(st.error(), {}, "");
  }
  const int64_t max_pages = p.MaxPagesOrDefault();
  const pluginclient::Query& query = *paged.query;
  const std::string_view in = p.Location();

  // The pages are framed whole: the stop rules count every row, and the
  // panel's field filter applies to each page before the pages are compared.
  pluginclient::Query whole = query;
  whole.FieldsFilter.clear();
  whole.EmptyFields = false;

  // Parameters in the body go into the object that ComposeBody wrote.
  std::optional<core::json::Object> body_object;
  if (paged.body && in == "body") {
    auto doc = core::json::Parse(*paged.body);
    if (doc && doc->IsObject()) body_object = doc->AsObject();
  }

  // A link step brings its own URL, so path and values are left out and the credentials are
  // applied here. Other steps go through GetRequest with their parameters placed first.
  auto build = [&](const PageStep& step) -> RequestResult {
    if (step.url) {
      RequestResult built;
      auto req = httpclient::NewRequest(ctx, paged.method, step.url->String(), paged.body);
      if (!req) {
        built.error = req.error();
        return built;
      }
      req->body_length_unknown = paged.body.has_value();
      built.request = std::move(*req);
      if (auto st = ApplyCredentials(*built.request); !st) built.error = st.error();
      return built;
    }
    // Copied for each page, so that the page's parameters are laid over the original values and
    // not over those of the previous page.
    httpclient::Values values = paged.values;
    std::optional<std::string> body = paged.body;
    if (in == "query") {
      for (const PageParam& param : step.params) values.Set(param.name, ParamText(param.value));
    } else if (in == "body" && body_object && !step.params.empty()) {
      core::json::Object object = *body_object;
      for (const PageParam& param : step.params) object.Set(param.name, param.value);
      body = core::json::Write(Value(std::move(object)), {.sort_keys = true});
    }
    RequestResult built = GetRequest(ctx, paged.method, paged.path, std::move(body), values);
    // Headers can be set only after GetRequest has built the request; if that failed, the error is
    // passed on untouched.
    if (in == "header" && built.request) {
      for (const PageParam& param : step.params) {
        built.request->header.Set(param.name, ParamText(param.value));
      }
    }
    return built;
  };

  httpclient::Url server;
  if (auto parsed = httpclient::ParseUrl(base_url_)) server = std::move(*parsed);
  PageWalk walk(p, std::move(server));
  PageJoiner joiner(query_id);
  std::optional<PageStep> step = walk.First();
  std::string first_url;
  std::string last_url;
  int64_t pages = 0;
  bool truncated = false;

  while (step) {
    // Tested only when the walk has a further step. With a limit of 3, a list that ends on page 3
    // gets no notice, while one with a fourth step is marked as truncated.
    if (pages == max_pages) {
      truncated = true;
      break;
    }
    // The first page goes straight to Send; before later pages a cancelled or expired call ends
    // the query here without another request.
    if (pages > 0) {
      if (std::optional<core::Error> done = ctx.Err()) {
        return ErrorResponse(core::Error(core::Sprintf("error executing query %s. error: %s",
                                                       query_id, done->Text())),
                             ErrorSourceFromErr(*done), last_url);
      }
    }
    RequestResult built = build(*step);
    // Must come before Send, which takes the request, and before Next, so that a page linking to
    // itself ends the walk.
    if (built.request) walk.Requested(built.request->url);
    FetchResult fetched = Send(ctx, std::move(built), query);
    ++pages;
    last_url = RedactedUrl(fetched.request);
    if (pages == 1) first_url = last_url;
    // The dereference of fetched.response below relies on this check having returned for a request
    // without an answer.
    if (auto failed = FailedAnswer(ctx, query_id, *paged.definition, fetched)) {
      return std::move(*failed);
    }
    const httpclient::Response& res = *fetched.response;

    QueryContext qc;
    qc.url = first_url;
    qc.definition = paged.definition;
    qc.panel = paged.panel;
    qc.query = &whole;
    qc.customizations = paged.customizations;
    qc.user = paged.user;
    auto frames = FramesFromResponse(ctx, res.body, qc);
    if (!frames) return ErrorResponse(frames.error(), ErrorSourceFromErr(frames.error()), last_url);
    // Counted before the frames are moved and filtered, because the stop rules compare it with the
    // size the server was asked for.
    const size_t rows = RowsOf(*frames);
    // Passing false for the empty-fields flag keeps the rows, which the joiner still needs.
    data::Frames kept = PostProcessFrames(std::move(*frames), first_url, query.FieldsFilter, false);
    if (auto st = joiner.Add(pages, std::move(kept), rows); !st) {
      return ErrorResponse(st.error(), {}, last_url);
    }
    // Empty copies carry no rows: the first page shows the structure.
    if (query.EmptyFields) break;

    auto next = walk.Next(rows, res, fetched.request->url);
    if (!next) {
      return ErrorResponse(core::Errorf("page %d of query %s: %w", pages, query_id, next.error()),
                           {}, last_url);
    }
    step = std::move(*next);
  }

  data::Frames frames = joiner.Take();
  // Without a frame there is nothing to carry notices or the stat. The front frame cannot be null,
  // since Add removes null frames.
  if (!frames.empty()) {
    data::Frame& head = *frames.front();
    if (truncated) {
      head.AppendNotices({data::Notice{data::NoticeSeverityWarning,
                                       core::Sprintf("results truncated after %d pages", pages),
                                       {},
                                       {}}});
    }
    if (walk.LeftOrigin()) {
      head.AppendNotices(
          {data::Notice{data::NoticeSeverityWarning, std::string(kLeftOriginNotice), {}, {}}});
    }
    data::QueryStat stat;
    stat.DisplayName = std::string(kPagesFetchedStat);
    stat.Value = static_cast<double>(pages);
    // Created only when absent, so that metadata already on the frame is kept.
    if (!head.Meta) head.Meta = std::make_shared<data::FrameMeta>();
    head.Meta->Stats.push_back(std::move(stat));
  }
  // Only here does EmptyFields take effect, once the notices and the stat are in place.
  frames = PostProcessFrames(std::move(frames), first_url, query.FieldsFilter, query.EmptyFields);

  backend::DataResponse out;
  out.Frames = std::move(frames);
  out.Status = backend::kStatusOK;
  return out;
}

}  // namespace pluginclient
