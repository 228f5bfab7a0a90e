/*
 * Decoding has two stages: a reader callback fills the query from the panel's JSON text and stops
 * at the first member that fails, then DecodeQuery copies in the values the panel carries outside
 * that text.
 */
#include "pluginclient/querymodel.h"

#include <string_view>

#include "core/json_decode.h"
#include "core/status_macros.h"

namespace pluginclient {
namespace {

using core::Status;
using core::json::ObjectReader;

Status DecodeQueryRecord(const ObjectReader& r, Query& q) {
  // The panel query's own values replace these four (DecodeQuery); their
  // members are read into scratch values only to check their types.
  std::string ref_id;
  backend::TimeRange time_range;
  core::Duration interval{0};
  int64_t max_data_points = 0;
  RETURN_IF_ERROR(r.Read("RefId", ref_id));
  RETURN_IF_ERROR(r.ReadObject("TimeRange", "TimeRange", time_range,
                               [](const ObjectReader& r, backend::TimeRange& t) -> Status {
                                 RETURN_IF_ERROR(r.Read("From", t.From));
                                 return r.Read("To", t.To);
                               }));
  RETURN_IF_ERROR(r.Read("Interval", interval));
  RETURN_IF_ERROR(r.Read("MaxDataPoints", max_data_points));
  RETURN_IF_ERROR(r.Read("queryType", q.QueryType));
  RETURN_IF_ERROR(r.Read("serviceId", q.ServiceId));
  RETURN_IF_ERROR(r.Read("params", q.Params));
  RETURN_IF_ERROR(r.Read("fieldsFilter", q.FieldsFilter));
  return r.Read("emptyFields", q.EmptyFields);
}

}  // namespace

core::Result<Query> DecodeQuery(const backend::DataQuery& panel) {
  std::string_view json = panel.JSON;
  // Empty text is not a JSON document, so it is read as an empty object; a panel without JSON then
  // still gives a query, one that carries just the four values copied below.
  if (json.empty()) json = "{}";
  Query q;
  RETURN_IF_ERROR(core::json::DecodeJSON(json, "Query", q, DecodeQueryRecord));
  q.RefId = panel.RefID;
  q.TimeRange = panel.TimeRange;
  q.Interval = panel.Interval;
  // With "MaxDataPoints": 50 in the JSON and 100 in the panel, the 50 is checked and dropped and
  // the query carries 100.
  q.MaxDataPoints = panel.MaxDataPoints;
  return q;
}

}  // namespace pluginclient
