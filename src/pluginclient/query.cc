/*
 * Answers data queries one after another: each is decoded, matched to a service and run, and its
 * response is stored under the panel's RefID. Running a query prepares its parameters first and
 * then takes one of three ways: a custom executor, paged requests, or a single fetch whose body is
 * turned into frames. A failure while running stays inside that query's own response, whereas a
 * query that cannot be decoded or matched to a service ends the whole loop. Whichever way the
 * frames came, their times are checked last.
 */
#include "pluginclient/query.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "data/arrow.h"
#include "data/frame.h"
#include "framing/framer.h"
#include "pluginclient/errorhandler/errorhandler.h"
#include "pluginclient/errors.h"
#include "pluginclient/macros.h"
#include "pluginclient/pagination.h"
#include "pluginclient/params.h"

namespace pluginclient {
namespace {

// The status line's text ("404 Not Found"); transports that give no reason
// phrase (HTTP/2) get the standard one.
std::string StatusLine(const httpclient::Response& res) {
  // With an empty status, code 404 gives "404 Not Found"; a code without a known phrase gives the
  // number alone.
  if (!res.status.empty()) return res.status;
  std::string line = std::to_string(res.status_code);
  std::string_view reason = backend::StatusText(res.status_code);
  if (!reason.empty()) line.append(" ").append(reason);
  return line;
}

// The URL shown in frame metadata: a password in the base URL never reaches
// the dashboard.
std::string ExecutedUrl(const std::optional<httpclient::Request>& request) {
  return request ? request->url.Redacted() : std::string();
}

// The pointer borrows from the plugin context, so it is good only while the request lives; null
// means the call has no user.
const backend::User* CallingUser(const backend::PluginContext& pc) {
  return pc.User ? &*pc.User : nullptr;
}

}  // namespace

backend::ErrorSource ErrorSourceFromErr(const core::Error& err) {
  if (core::Is(err, kErrMissingParam) || core::Is(err, kErrMissingQueryType)) {
    return backend::ErrorSource::Downstream();
  }
  return {};
}

backend::ErrorSource ErrorSourceFromStatusCode(int status_code) {
  // RunQuery's path comes here for every code except 200, so a 204 or a 302 also lands in the
  // default branch.
  switch (status_code) {
    case 405:  // Method Not Allowed
    case 406:  // Not Acceptable
    case 412:  // Precondition Failed
    case 413:  // Payload Too Large
    case 414:  // URI Too Long
    case 416:  // Range Not Satisfiable
    case 417:  // Expectation Failed
    case 426:  // Upgrade Required
    case 431:  // Request Header Fields Too Large
    case 501:  // Not Implemented
      return backend::ErrorSource::Plugin();
    default:
      return backend::ErrorSource::Downstream();
  }
}

std::shared_ptr<data::Frame> ErrorFrame(std::string executed_query_string) {
  auto frame = std::make_shared<data::Frame>();
  data::FrameMeta meta;
  meta.ExecutedQueryString = std::move(executed_query_string);
  frame->SetMeta(std::move(meta));
  return frame;
}

backend::DataResponse ErrorResponse(core::Error err, backend::ErrorSource source,
                                    std::string executed_query_string) {
  backend::DataResponse res;
  res.Frames.push_back(ErrorFrame(std::move(executed_query_string)));
  res.Error = std::move(err);
  res.ErrorSource = std::move(source);
  return res;
}

data::Frames PostProcessFrames(data::Frames frames, std::string_view executed_query_string,
                               const std::vector<std::string>& fields_filter, bool empty_fields) {
  if (frames.empty()) return frames;
  for (std::shared_ptr<data::Frame>& frame : frames) {
    if (!frame) continue;
    // Metadata a framer already set is kept; only its query string is replaced.
    if (!frame->Meta) frame->Meta = std::make_shared<data::FrameMeta>();
    frame->Meta->ExecutedQueryString = std::string(executed_query_string);
    // Names must match exactly. A filter {"b", "a"} on fields a, b, c leaves a, b; a filter that
    // matches nothing leaves the frame without fields, and fields that share a listed name are all
    // kept.
    if (!fields_filter.empty()) {
      std::vector<data::Field> kept;
      for (data::Field& field : frame->Fields) {
        if (std::find(fields_filter.begin(), fields_filter.end(), field.Name) !=
            fields_filter.end()) {
          kept.push_back(std::move(field));
        }
      }
      frame->Fields = std::move(kept);
    }
    // This comes after the filter, so the empty copy is made from the remaining fields only.
    if (empty_fields) frame = std::make_shared<data::Frame>(frame->EmptyCopy());
  }
  return frames;
}

core::Result<data::Frames> FramesFromResponse(const core::Context& ctx, const std::string& body,
                                              const QueryContext& qc) {
  (void)ctx;  // framing is CPU-bound and short; nothing here waits
  const pluginspec::QueryParsingOption& parsing = qc.definition->ParsingOptions;
  const std::vector<std::string>& filter = qc.query->FieldsFilter;
  const bool empty_fields = qc.query->EmptyFields;

  if (!parsing.Framer.empty()) {
    const CustomFramer* framer = nullptr;
    if (qc.customizations) {
      auto it = qc.customizations->CustomFramers.find(parsing.Framer);
      if (it != qc.customizations->CustomFramers.end()) framer = &it->second;
    }
    // One error covers three cases: no customizations, a name that is not registered, and a name
    // registered with an empty function.
    if (!framer || !*framer) {
      return core::Fail(core::Sprintf("custom framer definition not found for %s", parsing.Framer));
    }
    // The custom framer gets the body alone: root selector, field overrides and format do not
    // apply to it, but the field filter and the empty-fields switch still do.
    auto frames = (*framer)(body);
    if (!frames) return core::Fail(frames.error());
    return PostProcessFrames(std::move(*frames), qc.url, filter, empty_fields);
  }

  // Without a panel both ends are default-constructed times, and macros in the selector are
  // expanded against those.
  const core::Time from = qc.panel ? qc.panel->TimeRange.From : core::Time();
  const core::Time to = qc.panel ? qc.panel->TimeRange.To : core::Time();
  auto root = ApplyMacros(parsing.RootSelector, from, to, qc.user);
  // The macro's own error is replaced by a fixed text, so RunQuery finds no marker in it and
  // leaves the error source unset.
  if (!root) return core::Fail("error while applying macro to the root selector");

  framing::FramerOptions options;
  options.RootSelector = std::move(*root);
  options.OverrideColumns.reserve(parsing.FieldOverrides.size());
  for (const pluginspec::FieldOverride& o : parsing.FieldOverrides) {
    options.OverrideColumns.push_back(
        framing::ColumnSelector{o.Name, o.Alias, o.Format, o.TimeFormat});
  }
  // Any other format leaves the framer's default in place.
  if (parsing.Format == "timeseries") options.FrameFormat = "timeseries";
  auto frames = framing::ToFrames(body, options);
  if (!frames) return core::Fail(frames.error());
  return PostProcessFrames(std::move(*frames), qc.url, filter, empty_fields);
}

// The query is taken by value because its Params are overwritten with the prepared ones, which the
// executor, the body composer and the paging then read. The other arguments are only borrowed and
// must outlive the call.
backend::DataResponse ServiceClient::RunQuery(const core::Context& ctx,
                                              const backend::QueryDataRequest& req,
                                              pluginclient::Query query,
                                              const backend::DataQuery& panel,
                                              const ClientCustomizations& customizations) const {
  const backend::User* user = CallingUser(req.PluginContext);

  std::string query_id = query.QueryType;
  // The fallback is the first query the service lists. query.QueryType itself stays empty, so the
  // steps below go by query_id.
  if (query_id.empty() && !service_spec_.Queries.empty()) query_id = service_spec_.Queries[0];
  if (query_id.empty()) {
    core::Error err = core::Join(
        kErrMissingQueryType, core::Error("invalid/empty query type for refId: " + core::BoundedText(query.RefId)));
    return ErrorResponse(err, backend::ErrorSource::Downstream(), "");
  }

  auto def_it = query_defs_.find(query_id);
  if (def_it == query_defs_.end()) {
    return ErrorResponse(
        core::Error(core::Sprintf("definition not found for query %s", core::BoundedText(query_id))),
        {}, "");
  }
  // From here on query_id is known to be a key of query_defs_, so messages show it without a
  // length bound.
  const pluginspec::Query& definition = def_it->second;

  auto prepared = PrepareParams(query.Params, definition.Params, panel.TimeRange.From,
                                panel.TimeRange.To, user);
  if (!prepared) {
    // The %w keeps the cause in the chain, and the source is read from that cause.
    return ErrorResponse(core::Errorf("error while processing params: %w", prepared.error()),
                         ErrorSourceFromErr(prepared.error()), "");
  }
  query.Params = std::move(*prepared);

  // A custom executor replaces everything below: no URL placing, body, paging or status check
  // happens here, and its response is returned as it is.
  if (!definition.Executor.empty()) {
    auto it = customizations.CustomQueryExecutors.find(definition.Executor);
    if (it == customizations.CustomQueryExecutors.end() || !it->second) {
      return ErrorResponse(core::Error(core::Sprintf("executor not found for query %s, executor %s",
                                                     query_id, definition.Executor)),
                           {}, "");
    }
    return it->second(ctx, definition, query);
  }

  auto placed = HandleQueryParams(query.Params, definition);
  if (!placed) return ErrorResponse(placed.error(), ErrorSourceFromErr(placed.error()), "");

  std::string_view method = "GET";
  std::optional<std::string> body;
  // "post" in any letter case counts as POST; every other method is sent as GET without a body.
  if (core::EqualFoldAscii(definition.Method, "POST")) {
    auto composed = ComposeBody(ctx, *this, customizations, query, definition);
    if (!composed) return ErrorResponse(composed.error(), ErrorSourceFromErr(composed.error()), "");
    method = "POST";
    body = std::move(*composed);
  }

  // PagedQuery holds raw pointers to this call's locals and arguments, so it must not be kept
  // after RunQuery returns. Path, values and body can be moved out because this branch always
  // returns.
  if (definition.Pagination) {
    PagedQuery paged;
    paged.query_id = query_id;
    paged.definition = &definition;
    paged.query = &query;
    paged.panel = &panel;
    paged.customizations = &customizations;
    paged.user = user;
    paged.method = std::string(method);
    paged.path = std::move(placed->path);
    paged.values = std::move(placed->values);
    paged.body = std::move(body);
    return QueryPages(ctx, std::move(paged));
  }

  FetchResult fetched = Fetch(ctx, method, placed->path, std::move(body), placed->values, query);
  // This check has to precede the dereference of fetched.response: an empty result means that a
  // response arrived and its code is 200.
  if (auto failed = FailedAnswer(ctx, query_id, definition, fetched)) return std::move(*failed);
  std::string executed = ExecutedUrl(fetched.request);
  const httpclient::Response& res = *fetched.response;
  QueryContext qc;
  // Copied rather than moved, because the error path below needs the URL again.
  qc.url = executed;
  qc.definition = &definition;
  qc.panel = &panel;
  qc.query = &query;
  qc.customizations = &customizations;
  qc.user = user;
  auto frames = FramesFromResponse(ctx, res.body, qc);
  if (!frames) {
    return ErrorResponse(frames.error(), ErrorSourceFromErr(frames.error()),
                         std::move(executed));
  }
  backend::DataResponse out;
  out.Frames.reserve(frames->size());
  for (std::shared_ptr<data::Frame>& f : *frames) {
    // Null frames, which PostProcessFrames lets through, are dropped here.
    if (f) out.Frames.push_back(std::move(f));
  }
  out.Status = backend::kStatusOK;
  return out;
}

std::optional<backend::DataResponse> ServiceClient::FailedAnswer(
    const core::Context& ctx, const std::string& query_id, const pluginspec::Query& definition,
    const FetchResult& fetched) const {
  std::string executed = ExecutedUrl(fetched.request);
  if (!fetched.response) {
    const core::Error& err = fetched.response.error();
    // Sprintf keeps only the text of the error, so the source must be read from the original,
    // whose chain can still hold a marker.
    return ErrorResponse(
        core::Error(core::Sprintf("error executing query %s. error: %s", query_id, err.Text())),
        ErrorSourceFromErr(err), std::move(executed));
  }
  const httpclient::Response& res = *fetched.response;
  // Only 200 counts as success; a 201 or 204 is reported as an error too.
  if (res.status_code == 200) return std::nullopt;

  // The query's own handler wins over the service's; with neither, the extraction gets a null
  // handler.
  const pluginspec::ErrorHandler* handler = nullptr;
  if (definition.ErrorHandler) handler = &*definition.ErrorHandler;
  else if (service_spec_.ErrorHandler) handler = &*service_spec_.ErrorHandler;
  backend::log::LoggerPtr logger = owner_ ? owner_->logger() : nullptr;
  if (logger) logger = logger->FromContext(ctx);
  // If extraction fails or yields an empty text, the message falls back to the query id and status
  // line, as in "error for query q with status 404 Not Found from server".
  auto message = errorhandler::ExtractErrorFromHttpResponse(ctx, &res, handler, logger);
  // The message comes from the answer's body: a huge one is cut.
  core::Error err = (message && !message->empty())
                        ? core::Error(core::BoundedText(*message))
                        : core::Error(core::Sprintf("error for query %s with status %s from server",
                                                    query_id, StatusLine(res)));
  return ErrorResponse(std::move(err), ErrorSourceFromStatusCode(res.status_code),
                       std::move(executed));
}

namespace {

// A query whose frames hold an instant that the Arrow encoding of the reply
// cannot carry in a non-nullable time field fails alone, before the reply is
// encoded (where the failure would end every query of the call).
backend::DataResponse FailUnencodableTimes(backend::DataResponse res) {
  if (res.Error) return res;
  for (const std::shared_ptr<data::Frame>& f : res.Frames) {
    if (!f) continue;
    // The first frame that fails the check turns the whole response into an error, and the good
    // frames beside it are dropped. The URL comes from that frame's metadata and is empty if it
    // has none.
    if (auto st = data::CheckArrowTimes(*f); !st) {
      std::string executed = f->Meta ? f->Meta->ExecutedQueryString : std::string();
      return ErrorResponse(st.error(), ErrorSourceFromErr(st.error()), std::move(executed));
    }
  }
  return res;
}

}  // namespace

backend::HandlerResult<backend::QueryDataResponse> Client::QueryData(
    const core::Context& ctx, const backend::QueryDataRequest& req) {
  backend::QueryDataResponse response;
  for (const backend::DataQuery& panel : req.Queries) {
    auto decoded = DecodeQuery(panel);
    if (!decoded) {
      logger_->FromContext(ctx)->Error("error parsing query", {"err", decoded.error().Text()});
      // The answers gathered so far are returned together with the error; the remaining queries
      // are not run.
      return {std::move(response), decoded.error()};
    }
    pluginclient::Query query = std::move(*decoded);

    std::string service_id = query.ServiceId;
    // A query that names no service goes to the first one listed; if none is listed, the lookup
    // below runs with an empty id.
    if (service_id.empty() && !spec_.Services.empty()) service_id = spec_.Services[0];
    const ServiceClient* service = FindService(service_id);
    if (!service) {
      std::string text =
          core::Sprintf("unknown service type %s in query %s", core::BoundedText(query.QueryType),
                        core::BoundedText(panel.RefID));
      logger_->FromContext(ctx)->Error("error parsing query", {"err", text});
      return {std::move(response), core::Error(std::move(text))};
    }
    // When two queries share a RefID, the later answer replaces the earlier one.
    response.Responses.insert_or_assign(
        panel.RefID,
        FailUnencodableTimes(
            service->RunQuery(ctx, req, std::move(query), panel, customizations_)));
  }
  return response;
}

}  // namespace pluginclient
