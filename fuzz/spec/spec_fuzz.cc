// Fuzzes the spec loader: the input is a plugin spec document (as a user's
// VT_KORIMO_SPEC_FILE would give it). Besides the sanitizers it checks what
// must hold for any document:
//   - a spec that loads writes a document that loads again and writes the
//     same bytes (the written form is a fixed point);
//   - the editors' forms of it (configuration, query, one definition) are JSON;
//   - a client can be built from it, or fails with an error, with every
//     service enabled on its first server and auth method.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/json.h"
#include "fuzz/common/fuzz_spec.h"
#include "pluginclient/client.h"
#include "pluginclient/resources.h"
#include "pluginspec/spec.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

// jsonData enabling every service of `spec` on its first server and that
// server's first auth method, with every variable set.
std::string JsonDataFor(const pluginspec::Spec& spec) {
  core::json::Object services;
  for (const auto& [id, service] : spec.Definitions.Services) {
    core::json::Object cfg;
    if (!service.Servers.empty()) {
      const std::string& server_id = service.Servers.front();
      core::json::Object server;
      server.Set("id", core::json::Value(server_id));
      cfg.Set("server", core::json::Value(std::move(server)));
      auto server_def = spec.Definitions.Servers.find(server_id);
      if (server_def != spec.Definitions.Servers.end() && !server_def->second.AuthMethods.empty()) {
        core::json::Object auth;
        auth.Set("id", core::json::Value(server_def->second.AuthMethods.front()));
        auth.Set("username", core::json::Value("user"));
        cfg.Set("auth", core::json::Value(std::move(auth)));
      }
    }
    services.Set(id, core::json::Value(std::move(cfg)));
  }
  core::json::Object variables;
  for (const auto& [id, variable] : spec.Definitions.Variables) {
    variables.Set(id, core::json::Value("v-" + id));
  }
  core::json::Object doc;
  doc.Set("services", core::json::Value(std::move(services)));
  doc.Set("variables", core::json::Value(std::move(variables)));
  return core::json::Write(core::json::Value(std::move(doc)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto spec = pluginspec::Load(doc);
  if (!spec) return 0;

  const std::string written = pluginspec::ToJSON(*spec);
  auto again = pluginspec::Load(written);
  Check(again.has_value(), "a written spec loads again");
  Check(pluginspec::ToJSON(*again) == written, "the written form is a fixed point");

  Check(core::json::Parse(pluginspec::ToJSON(pluginclient::ConfigEditorSpec(*spec))).has_value(),
        "the configuration editor's spec is JSON");
  Check(core::json::Parse(pluginspec::ToJSON(pluginclient::QueryEditorSpec(*spec))).has_value(),
        "the query editor's spec is JSON");
  for (const auto& [id, query] : spec->Definitions.Queries) {
    Check(core::json::Parse(pluginclient::QueryDefinitionJSON(*spec, id)).has_value(),
          "a query definition is JSON");
  }
  Check(core::json::Parse(pluginclient::QueryDefinitionJSON(*spec, "\x01none")).has_value(),
        "an unknown definition is JSON");

  backend::DataSourceInstanceSettings settings;
  settings.ID = 3;
  settings.Name = "Fuzz";
  settings.JSONData = JsonDataFor(*spec);
  for (const auto& [id, service] : spec->Definitions.Services) {
    settings.DecryptedSecureJSONData[id + ".token"] = "tok";
    settings.DecryptedSecureJSONData[id + ".password"] = "pw";
  }
  auto client = pluginclient::New(*spec, settings, {fuzzspec::FuzzOptions()});
  if (client) {
    for (const auto& [id, service] : (*client)->Services()) (void)service->base_url();
  }
  return 0;
}
