/*
 * Builds a data source instance in two steps: LoadSpec chooses and parses a spec, then
 * NewDataSourceInstance hands it to New together with the settings. A spec that cannot be loaded
 * is both logged and returned as an error, while an error from New is only returned.
 */
#include "pluginclient/instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend/log/log.h"
#include "core/env.h"
#include "core/format.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"

namespace pluginclient {
namespace {

core::Result<pluginspec::Spec> LoadSpec() {
  const std::string file = core::GetEnv("VT_KORIMO_SPEC_FILE");
  if (file.empty()) {
    auto spec = pluginspec::Load(pluginspec::CompiledInSpec());
    if (!spec) return spec;
    if (const std::string url = core::GetEnv("VT_KORIMO_API_URL"); !url.empty()) {
      // Applied after Load, so Load sees the URLs that the compiled-in document holds, not the
      // replacement.
      for (auto& [id, server] : spec->Definitions.Servers) server.URL = url;
    }
    return spec;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return core::Fail(core::Sprintf("error reading spec file %s: %s", core::Quote(file),
                                    std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return core::Fail(core::Sprintf("error reading spec file %s: read failed", core::Quote(file)));
  }
  // An empty file arrives here as an empty string, so it is Load that accepts or refuses it.
  auto spec = pluginspec::Load(text.str());
  if (!spec) {
    return core::Fail(
        core::Sprintf("error loading spec file %s: %s", core::Quote(file), spec.error().Text()));
  }
  return spec;
}

}  // namespace

core::Result<std::shared_ptr<backend::Instance>> NewDataSourceInstance(
    const core::Context& ctx, backend::DataSourceInstanceSettings settings) {
  auto spec = LoadSpec();
  if (!spec) {
    backend::log::Default()->Error("error reading spec", {"err", spec.error().Text()});
    return core::Fail(spec.error());
  }
  auto client = New(ctx, std::move(*spec), settings);
  if (!client) return core::Fail(client.error());
  // The client is moved into the interface pointer, so ownership passes to the caller.
  return std::shared_ptr<backend::Instance>(std::move(*client));
}

}  // namespace pluginclient
