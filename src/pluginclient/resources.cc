/*
 * Answers the editors' resource calls through a router built for each call, whose handlers reach
 * the client by pointer. The spec handlers write trimmed copies, so the client's own spec stays as
 * it was. The options handler decodes the body, looks up the service, query and parameter named in
 * the path, runs the parameter's fetch query through the service client and turns the first frame
 * into choices. Every cell of a choice goes through one converter, and the first cell that fails
 * ends the whole reply with its error.
 */
#include "pluginclient/resources.h"

#include <functional>
#include <utility>
#include <variant>

#include "backend/callcontext.h"
#include "backend/resource/httpadapter.h"
#include "backend/resource/response.h"
#include "core/format.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "data/frame.h"
#include "pluginclient/query.h"

namespace pluginclient {
namespace {

using backend::resource::Request;
using backend::resource::ResponseWriter;
using backend::resource::WriteEncodedResponse;
using backend::resource::WriteResponse;
using core::json::Value;

// The fetch-options request body: {"params": {...}}; other members ignored.
struct FetchOptionsBody {
  std::map<std::string, Value> Params;
};

core::Status DecodeFetchOptionsBody(const core::json::ObjectReader& r, FetchOptionsBody& b) {
  return r.Read("params", b.Params);
}

// JSON has no form for NaN or infinity, so a number the check refuses comes back as an error
// before a Value is made from it.
core::Result<Value> FloatJSON(double d) {
  if (std::optional<core::Error> err = core::json::UnsupportedNumberError(d)) return core::Fail(*err);
  return Value(d);
}

// A cell in its JSON form: text as a string, numbers as numbers, booleans,
// instants as RFC 3339 text with fraction, JSON cells as their document.
core::Result<Value> CellJSON(const data::CellValue& cell) {
  // The branch is picked at compile time for each alternative of the cell, so a branch has to
  // compile just for the types it names. The last one takes whatever is left, so a new alternative
  // in the cell type lands there unless it gets a branch of its own.
  return std::visit(
      [](const auto& v) -> core::Result<Value> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          return Value(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // A float is widened first and keeps its binary value: a cell of 0.1f becomes about
          // 0.100000001490116, not 0.1.
          return FloatJSON(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, core::Time>) {
          return Value(core::FormatRFC3339Nano(v));
        } else if constexpr (std::is_same_v<T, data::RawJSON>) {
          // The text is parsed, not quoted: a cell holding {"a":1} becomes an object with a member
          // "a". Text that does not parse fails the conversion.
          auto parsed = core::json::Parse(v.text);
          if (!parsed) return core::Fail(parsed.error());
          return std::move(*parsed);
        } else if constexpr (std::is_same_v<T, data::EnumItemIndex>) {
          // The item's index is written as a number; its text is not looked up.
          return Value(static_cast<unsigned>(v));
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                             std::is_same_v<T, int32_t>) {
          return Value(static_cast<int>(v));
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                             std::is_same_v<T, uint32_t>) {
          return Value(static_cast<unsigned>(v));
        } else {
          return Value(v);  // int64_t, uint64_t
        }
      },
      cell.variant());
}

// The choices of the first frame: one object per row of the value field.
core::Result<Value> Selectables(const data::Frame& frame,
                                const pluginspec::FetchOptions& options,
                                const std::string& param_key) {
  auto [value_field, value_index] = frame.FieldByName(options.ValueField);
  if (!value_field) {
    return core::Fail(core::Sprintf(
        "no value field found in the fetch options response for param `%s`", param_key));
  }
  // The value field doubles as the label field when the options name none or the frame lacks the
  // one they name. A missing value field is an error, a missing label field is not.
  const data::Field* label_field = value_field;
  if (!options.LabelField.empty()) {
    if (const data::Field* f = frame.FieldByName(options.LabelField).first) label_field = f;
  }
  // Stays null when no description field is named or found, and the choices then have no
  // "description" member.
  const data::Field* description_field = nullptr;
  if (!options.DescriptionField.empty()) {
    description_field = frame.FieldByName(options.DescriptionField).first;
  }

  // A cell of another field at a row it does not have counts as null, so a
  // frame with uneven fields cannot read out of bounds.
  auto cell_at = [](const data::Field* f, size_t row) -> data::CellValue {
    return row < f->Len() ? f->At(row) : data::CellValue();
  };

  core::json::Array out;
  out.reserve(value_field->Len());
  for (size_t row = 0; row < value_field->Len(); ++row) {
    core::json::Object item;
    data::CellValue value = value_field->At(row);
    // Unset for a null value. The row still gives a choice, without "value", so the output has as
    // many entries as the value field has rows; a row with nothing but nulls gives {}.
    std::optional<Value> value_json;
    if (!value.IsNull()) {
      auto v = CellJSON(value);
      if (!v) return core::Fail(v.error());
      value_json = std::move(*v);
    }
    data::CellValue label = cell_at(label_field, row);
    if (!label.IsNull()) {
      auto l = CellJSON(label);
      if (!l) return core::Fail(l.error());
      item.Set("label", std::move(*l));
    } else if (value_json) {
      // A null label falls back to the value: value 7 with a null label gives
      // {"label":7,"value":7}. The value is copied here because the next step moves it out, so the
      // label has to be set first.
      item.Set("label", *value_json);
    }
    if (value_json) item.Set("value", std::move(*value_json));
    if (description_field) {
      data::CellValue description = cell_at(description_field, row);
      if (!description.IsNull()) {
        auto d = CellJSON(description);
        if (!d) return core::Fail(d.error());
        item.Set("description", std::move(*d));
      }
    }
    out.emplace_back(std::move(item));
  }
  return Value(std::move(out));
}

}  // namespace

pluginspec::Spec ConfigEditorSpec(const pluginspec::Spec& spec) {
  pluginspec::Spec out = spec;
  out.Definitions.Queries = pluginspec::Map<pluginspec::Query>();
  // The new map holds no definitions; the mark makes it count as present all the same.
  out.Definitions.Queries.SetPresent();
  return out;
}

pluginspec::Spec QueryEditorSpec(const pluginspec::Spec& spec) {
  // Built up from an empty spec, where ConfigEditorSpec cuts down a full copy. A section not
  // copied here, such as the servers, variables or auth methods, does not reach the query editor.
  pluginspec::Spec out;
  out.Services = spec.Services;
  out.Definitions.Services = spec.Definitions.Services;
  out.Definitions.Queries = spec.Definitions.Queries;
  for (auto& [id, query] : out.Definitions.Queries) {
    // Built from an explicit empty vector so that the list counts as present and is written as [].
    query.Params = pluginspec::List<pluginspec::QueryParam>(std::vector<pluginspec::QueryParam>());
    query.ParsingOptions = pluginspec::QueryParsingOption();
  }
  return out;
}

std::string QueryDefinitionJSON(const pluginspec::Spec& spec, const std::string& query_id) {
  // The spec writer is the one authority on the document form, so the
  // definition is written inside a spec of its own and cut out again; the
  // reader keeps member order and number literals, so the bytes are those
  // the writer made. The holder files it under a fixed id: the requested id
  // comes from the caller's path and may be any bytes (invalid UTF-8 is
  // written as U+FFFD and would not be found again under its own name).
  constexpr const char* kHolderId = "q";
  pluginspec::Spec holder;
  auto it = spec.Definitions.Queries.find(query_id);
  holder.Definitions.Queries.emplace(
      kHolderId, it == spec.Definitions.Queries.end() ? pluginspec::Query() : it->second);
  // The requested id is not part of this document, so a failure to read it back concerns the
  // writer's output and is thrown as a logic error, not returned as a missing query.
  auto doc = core::json::Parse(pluginspec::ToJSON(holder));
  if (!doc) throw std::logic_error("spec writer produced invalid JSON: " + doc.error().Text());
  const Value* defs = doc->Find("$defs");
  const Value* queries = defs ? defs->Find("queries") : nullptr;
  const Value* query = queries ? queries->Find(kHolderId) : nullptr;
  if (!query) throw std::logic_error("spec writer dropped the query definition");
  return core::json::Write(*query);
}

void HandleFetchOptions(const Client& client, ResponseWriter& w, const Request& req) {
  const core::Context& ctx = req.context;
  // Writes the error as the reply. Each use returns at once, so a request gets one reply and no
  // later step runs after a failure.
  auto fail = [&](core::Error err) { WriteResponse(ctx, w, core::Fail(std::move(err))); };
  const std::string service_id = req.PathValue("service_id");
  const std::string query_id = req.PathValue("query_id");
  const std::string param_key = req.PathValue("param_key");

  FetchOptionsBody body;
  if (auto st = core::json::DecodeJSON(req.body.value_or(std::string()), "FetchOptionsRequest",
                                       body, DecodeFetchOptionsBody);
      !st) {
    return fail(core::Errorf("error while parsing request body: %w", st.error()));
  }

  const ServiceClient* service = client.FindService(service_id);
  if (!service) {
    return fail(core::Error(
        core::Sprintf("service client not found for service id `%s`", service_id)));
  }
  // Searches this service's own definitions, not the whole spec: a query that only another service
  // may run is reported as not found.
  auto def = service->query_defs().find(query_id);
  if (def == service->query_defs().end()) {
    return fail(core::Error(core::Sprintf("definition not found for query `%s`", query_id)));
  }
  const pluginspec::FetchOptions* options = nullptr;
  // An entry with the right key but no fetch options is passed over, so a later entry with the
  // same key can still match. The pointer kept here leads into the service's stored definitions
  // and stays valid after the body is moved from.
  for (const pluginspec::QueryParam& p : def->second.Params) {
    if (p.Key == param_key && p.FetchOptions) {
      options = &*p.FetchOptions;
      break;
    }
  }
  if (!options) {
    return fail(core::Error(
        core::Sprintf("fetch options definition not found for param `%s`", param_key)));
  }

  pluginclient::Query query;
  query.RefId = "FetchOptions";
  // The query that runs is the one the fetch options name, not the one in the path. NewService has
  // already stored its definition with the service.
  query.QueryType = options->Query;
  query.ServiceId = service_id;
  query.Params = std::move(body.Params);
  // Constants fill gaps only: with a const "region" of "eu", a body that sends "us" keeps "us",
  // and a body without "region" gets "eu". Parameters of another type are not filled in.
  for (const auto& [key, param] : options->Params) {
    if (param.Type == "const" && !query.Params.contains(key)) query.Params[key] = param.Value;
  }

  backend::QueryDataRequest query_req;
  query_req.PluginContext = backend::PluginConfigFromContext(ctx);
  backend::DataResponse res = service->RunQuery(ctx, query_req, std::move(query),
                                                backend::DataQuery(), client.Customizations());
  if (res.Error) return fail(*res.Error);
  // A run without a usable first frame is not an error; it gives an empty list of choices.
  if (res.Frames.empty() || !res.Frames.front()) {
    return WriteResponse(ctx, w, Value(core::json::Array()));
  }
  auto choices = Selectables(*res.Frames.front(), *options, param_key);
  if (!choices) return fail(choices.error());
  // A choice is a record: its members keep their declared order (label,
  // value, description) rather than the key order of maps.
  WriteEncodedResponse(ctx, w, core::json::Write(*choices));
}

backend::resource::Router NewResourceRouter(const Client& client) {
  using backend::resource::Router;
  const Client* c = &client;
  Router router;
  router.Handle("GET /ping", [c](ResponseWriter& w, const Request& req) {
    core::json::Object body;
    body.Set("message", Value("pong from " + c->Spec().Name));
    WriteResponse(req.context, w, Value(std::move(body)));
  });
  router.Handle("GET /spec", [](ResponseWriter& w, const Request&) { w.WriteHeader(501); });
  router.Handle("GET /spec/config", [c](ResponseWriter& w, const Request& req) {
    WriteEncodedResponse(req.context, w, pluginspec::ToJSON(ConfigEditorSpec(c->Spec())));
  });
  router.Handle("GET /spec/query", [c](ResponseWriter& w, const Request& req) {
    WriteEncodedResponse(req.context, w, pluginspec::ToJSON(QueryEditorSpec(c->Spec())));
  });
  router.Handle("GET /spec/query/{query_id}", [c](ResponseWriter& w, const Request& req) {
    WriteEncodedResponse(req.context, w, QueryDefinitionJSON(c->Spec(), req.PathValue("query_id")));
  });
  router.Handle("POST /options/{service_id}/{query_id}/{param_key}",
                [c](ResponseWriter& w, const Request& req) { HandleFetchOptions(*c, w, req); });
  return router;
}

core::Status Client::CallResource(const core::Context& ctx,
                                  const backend::CallResourceRequest& req,
                                  backend::CallResourceResponseSender& sender) {
  const backend::resource::Router router = NewResourceRouter(*this);
  // The router is handed over by reference, not copied, so it has to stay alive until this call
  // returns.
  return backend::resource::ServeResourceCall(ctx, req, sender, std::cref(router),
                                              logger_->FromContext(ctx));
}

}  // namespace pluginclient
