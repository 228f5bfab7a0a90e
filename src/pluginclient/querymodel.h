// The query model: what one panel query asks the client to run, decoded from
// the panel query's JSON. A plain value type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/records.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace pluginclient {

struct Query {
  std::string RefId;
  backend::TimeRange TimeRange;
  core::Duration Interval{0};
  int64_t MaxDataPoints = 0;
  std::string QueryType;  // id of the query definition
  std::string ServiceId;
  // The panel's parameter values; after preparation, the typed values.
  std::map<std::string, core::json::Value> Params;
  std::vector<std::string> FieldsFilter;
  bool EmptyFields = false;
};

// The query model of `panel`: its reference id, time range, interval and
// maximum data points, and the rest decoded from its JSON (absent counts as
// "{}"). The JSON's own members for those four are read only to check them:
// a "RefId" that is not a string, a "TimeRange" that is not an object of two
// RFC 3339 texts, or an "Interval" or "MaxDataPoints" that is not an integer
// fails decoding like any other member of the wrong type. A failure gives the
// JSON reader's message.
core::Result<Query> DecodeQuery(const backend::DataQuery& panel);

}  // namespace pluginclient
