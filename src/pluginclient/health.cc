/*
 * Rolls health-check queries up into one verdict. Client::CheckHealth goes through services_,
 * ServiceClient::CheckHealth goes through the query ids that its spec lists, and RunHealthCheck
 * sends one query and words its outcome. A bad outcome turns the combined status into kError but
 * does not stop the loops, so the joined message also reports what ran after it. The checks run
 * one after another, so their time limits add up within the deadline of the call.
 */
#include "pluginclient/health.h"

#include <utility>
#include <vector>

#include "core/format.h"
#include "pluginclient/params.h"

namespace pluginclient {
namespace {

// The separator goes in front of each message but the first: "a" and "b" give "a. b", and an empty
// list gives an empty string.
std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ". ";
    out += messages[i];
  }
  return out;
}

HealthCheckOutcome Failed(std::string message) {
  return {backend::HealthStatus::kError, std::move(message)};
}

}  // namespace

HealthCheckOutcome RunHealthCheck(const core::Context& ctx, const ServiceClient& service,
                                  std::string_view query_id, const backend::User* user,
                                  core::Duration limit) {
  auto def_it = service.query_defs().find(std::string(query_id));
  if (def_it == service.query_defs().end()) {
    return Failed(core::Sprintf("query definition not found for '%s' query", query_id));
  }
  const pluginspec::Query& definition = def_it->second;
  // A definition without a Name is reported under its key in the map.
  const std::string& name = definition.Name.empty() ? def_it->first : definition.Name;

  // No panel values are passed, so a required parameter whose default is null fails here, before a
  // request goes out.
  auto prepared = PrepareParams({}, definition.Params, core::Time(), core::Time(), user);
  if (!prepared) {
    return Failed(core::Sprintf(
        "health check failed while processing request params for '%s' query (error: %s)", name,
        prepared.error().Text()));
  }
  httpclient::Values values;
  // The values are read out before prepared is moved into query.Params below.
  for (const auto& [key, value] : *prepared) values.Add(key, PlacedText(value));

  pluginclient::Query query;
  query.QueryType = def_it->first;
  query.ServiceId = service.id();
  query.Params = std::move(*prepared);
  FetchResult fetched = service.Fetch(ctx.WithTimeout(limit), "GET", definition.Path,
                                      std::nullopt, values, query);
  if (!fetched.response) {
    return Failed(core::Sprintf("health check failed for '%s' query (error: %s)", name,
                                fetched.response.error().Text()));
  }
  const int code = fetched.response->status_code;
  // Other success codes do not count: a 204 is reported as an error with its code.
  if (code == 200) {
    return {backend::HealthStatus::kOk,
            core::Sprintf("health check succeeded for '%s' query", name)};
  }
  return Failed(core::Sprintf("health check failed for '%s' query (status code : %d)", name, code));
}

backend::CheckHealthResult ServiceClient::CheckHealth(const core::Context& ctx,
                                                      const backend::CheckHealthRequest& req) const {
  const backend::User* user = req.PluginContext.User ? &*req.PluginContext.User : nullptr;
  backend::CheckHealthResult result;
  if (service_spec_.HealthChecks.empty()) {
    result.Status = backend::HealthStatus::kOk;
    result.Message = core::Sprintf("ok: no health check configured for service '%s'", id_);
    return result;
  }
  std::vector<std::string> messages;
  bool failed = false;
  for (const std::string& id : service_spec_.HealthChecks) {
    HealthCheckOutcome outcome = RunHealthCheck(ctx, *this, id, user);
    // The query has already run at this point, so the short circuit skips no check.
    failed = failed || outcome.status != backend::HealthStatus::kOk;
    messages.push_back(std::move(outcome.message));
  }
  result.Status = failed ? backend::HealthStatus::kError : backend::HealthStatus::kOk;
  result.Message = JoinMessages(messages);
  return result;
}

backend::HandlerResult<backend::CheckHealthResult> Client::CheckHealth(
    const core::Context& ctx, const backend::CheckHealthRequest& req) {
  backend::CheckHealthResult result;
  // With no services there is nothing that can fail, so the result is OK.
  if (services_.empty()) {
    result.Status = backend::HealthStatus::kOk;
    result.Message = "OK";
    return result;
  }
  std::vector<std::string> messages;
  bool failed = false;
  for (const auto& [id, service] : services_) {
    backend::CheckHealthResult one = service->CheckHealth(ctx, req);
    failed = failed || one.Status != backend::HealthStatus::kOk;
    messages.push_back(std::move(one.Message));
  }
  result.Status = failed ? backend::HealthStatus::kError : backend::HealthStatus::kOk;
  result.Message = JoinMessages(messages);
  return result;
}

}  // namespace pluginclient
