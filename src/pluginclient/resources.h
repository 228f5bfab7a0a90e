// The editor resource routes: what the host's query and configuration editors
// ask the plugin through resource calls.
//
// `Client::CallResource` (declared in client.h) builds the router below for
// each call and serves the call with the resource-call adapter. The routes
// reply the spec (whole or trimmed for one editor), single query definitions
// and the option lists of parameters whose choices come from the remote API:
//   GET  /ping                                   {"message":"pong from <name>"}
//   GET  /spec                                   501, empty body
//   GET  /spec/config                            the spec without query definitions
//   GET  /spec/query                             services and trimmed queries
//   GET  /spec/query/{query_id}                  one query definition
//   POST /options/{service_id}/{query_id}/{param_key}   a list of choices
// Handler failures reply 500 with the message as plain text.
#pragma once

#include <string>
#include <string_view>

#include "backend/resource/http.h"
#include "backend/resource/router.h"
#include "core/json.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"

namespace pluginclient {

// The routes of `client`, which must outlive the router. Safe for concurrent
// use once built.
backend::resource::Router NewResourceRouter(const Client& client);

// The spec for the configuration editor: `spec` with its query definitions
// replaced by an empty (present) map.
pluginspec::Spec ConfigEditorSpec(const pluginspec::Spec& spec);

// The spec for the query editor: only the service list, the service
// definitions and every query definition with its parameters emptied
// (written as []) and its parsing options cleared (written as {}).
pluginspec::Spec QueryEditorSpec(const pluginspec::Spec& spec);

// The JSON form of one query definition, as the spec document writes it;
// an id the spec does not define (any bytes, invalid UTF-8 included) gives
// the empty definition.
std::string QueryDefinitionJSON(const pluginspec::Spec& spec, const std::string& query_id);

// Answers POST /options/{service_id}/{query_id}/{param_key}: runs the query
// named by the parameter's fetch options with the body's "params" and replies
// one {"label","value","description"} choice per row of the first frame.
void HandleFetchOptions(const Client& client, backend::resource::ResponseWriter& w,
                        const backend::resource::Request& req);

}  // namespace pluginclient
