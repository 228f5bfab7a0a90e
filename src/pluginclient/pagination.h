// Paginated queries: a query definition with "pagination" is answered by a
// walk over the pages of its list, one request per page.
//
// `ServiceClient::RunQuery` builds the first request as for any query and hands
// it to `ServiceClient::QueryPages` (client.h), which sends it, frames each
// 200 answer as a single answer is framed, and joins the pages' frames row
// by row into the query's frames. The walk follows the definition's
// pagination type (pluginspec::Pagination) and ends when that type's stop
// rule says so, after maxPages pages (with the notice "results truncated
// after N pages"), or when the call is cancelled or its deadline passes. A
// page that fails fails the whole query with that page's error; no partial
// rows are returned then. The frames carry the URL of the first request as
// their executed query string and the stat "pages fetched".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/httpclient/url.h"
#include "backend/records.h"
#include "core/error.h"
#include "data/frames_fwd.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"

namespace pluginclient {

// The first request of a paginated query, as RunQuery prepared it. The pointers
// are borrowed for the walk; `user` may be null.
struct PagedQuery {
  std::string query_id;
  const pluginspec::Query* definition = nullptr;  // with a Pagination
  const pluginclient::Query* query = nullptr;     // prepared parameters, fields filter
  const backend::DataQuery* panel = nullptr;
  const ClientCustomizations* customizations = nullptr;
  const backend::User* user = nullptr;
  std::string method;  // "GET" or "POST"
  std::string path;    // placeholders filled
  httpclient::Values values;
  std::optional<std::string> body;
};

// The display name of the stat that counts the pages a query fetched.
inline constexpr std::string_view kPagesFetchedStat = "pages fetched";

// Joins the frames of one page after another: frame i of every page is
// appended, row by row, to frame i of the first page that has rows. A page
// whose frames or fields (names, types and labels, in order) differ from that
// page is refused with an error naming both pages and the field. Pages
// without rows add nothing and are not compared. Not thread-safe.
class PageJoiner {
 public:
  explicit PageJoiner(std::string query_id) : query_id_(std::move(query_id)) {}

  // Adds page `page` (numbered from 1) holding `rows` rows in all.
  core::Status Add(int64_t page, data::Frames frames, size_t rows);
  // The joined frames; the joiner is empty afterwards.
  data::Frames Take();

 private:
  std::string query_id_;
  data::Frames frames_;
  int64_t reference_page_ = 0;  // the page whose frames are being extended; 0 before the first
  bool has_rows_ = false;
};

// True when `a` and `b` name the same scheme, host and port (a missing port
// counts as the scheme's default, 80 for http and 443 for https; hosts
// compare without regard to ASCII case).
bool SameOrigin(const httpclient::Url& a, const httpclient::Url& b);

}  // namespace pluginclient
