// Shared pieces of the query, health and resource tests: spec and settings
// builders, a logger whose lines the tests read, a resource-call runner and
// readers of frames.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/log/log.h"
#include "backend/records.h"
#include "data/frame.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"
#include "support/log_capture.h"

namespace pluginclient::testing {

inline pluginspec::Spec MustLoad(const std::string& doc) {
  auto spec = pluginspec::Load(doc);
  EXPECT_TRUE(spec.has_value()) << spec.error().Text();
  return spec.value_or(pluginspec::Spec());
}

// The compiled-in spec with its server pointed at `url`.
inline pluginspec::Spec Korimo(const std::string& url) {
  pluginspec::Spec spec = MustLoad(std::string(pluginspec::CompiledInSpec()));
  for (auto& [id, server] : spec.Definitions.Servers) server.URL = url;
  return spec;
}

// A response's error text, or "<no error>".
inline std::string ErrorText(const backend::DataResponse& r) {
  return r.Error ? r.Error->Text() : "<no error>";
}

inline backend::DataSourceInstanceSettings Settings(std::string json_data,
                                                    backend::StringMap secrets = {}) {
  backend::DataSourceInstanceSettings s;
  s.JSONData = std::move(json_data);
  s.DecryptedSecureJSONData = std::move(secrets);
  return s;
}

inline std::shared_ptr<Client> MustNew(pluginspec::Spec spec,
                                       const backend::DataSourceInstanceSettings& settings,
                                       std::vector<ClientOption> options = {}) {
  auto c = New(std::move(spec), settings, std::move(options));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or(nullptr);
}

struct LogCapture : testsupport::LogCapture {
  // A client option that makes the client log here.
  ClientOption Option() const {
    return [l = logger](Client& c) { c.SetLogger(l); };
  }
  // True when some line holds every one of `parts`.
  bool Has(std::initializer_list<std::string_view> parts) const {
    for (const std::string& line : sink->lines()) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
};

inline backend::User UserNamed(std::string login) {
  backend::User u;
  u.Login = std::move(login);
  return u;
}

inline backend::DataQuery Panel(std::string ref_id, std::string json) {
  backend::DataQuery q;
  q.RefID = std::move(ref_id);
  q.JSON = std::move(json);
  return q;
}

// The cells of field `name` of `frame` in their %v text form; fails the
// test when there is no such field.
inline std::vector<std::string> Column(const data::Frame& frame, std::string_view name) {
  std::vector<std::string> out;
  auto [field, index] = frame.FieldByName(name);
  EXPECT_NE(field, nullptr) << "no field " << name;
  if (!field) return out;
  for (size_t i = 0; i < field->Len(); ++i) out.push_back(core::Sprintf("%v", field->At(i)));
  return out;
}

inline std::vector<std::string> FieldNames(const data::Frame& frame) {
  std::vector<std::string> out;
  for (const data::Field& f : frame.Fields) out.push_back(f.Name);
  return out;
}

// The executed query string of the frame ("<no meta>" when it has no metadata).
inline std::string Executed(const data::Frame& frame) {
  return frame.Meta ? frame.Meta->ExecutedQueryString : "<no meta>";
}

// Records every response of a resource call.
class RecordingSender final : public backend::CallResourceResponseSender {
 public:
  core::Status Send(const backend::CallResourceResponse& response) override {
    sent.push_back(response);
    return {};
  }
  std::vector<backend::CallResourceResponse> sent;
};

// One resource call's single reply.
struct Reply {
  int status = 0;
  backend::StringListMap headers;
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return "<none>";
    std::string joined;
    for (const std::string& v : it->second) joined += (joined.empty() ? "" : "|") + v;
    return joined;
  }
};

inline Reply Call(Client& client, std::string method, std::string path, std::string body = "",
                  std::optional<backend::User> user = std::nullopt) {
  backend::CallResourceRequest req;
  req.Method = std::move(method);
  req.Path = std::move(path);
  req.Body = std::move(body);
  req.PluginContext.User = std::move(user);
  RecordingSender sender;
  auto st = client.CallResource(core::Context::Background(), req, sender);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(sender.sent.size(), 1u);
  if (sender.sent.empty()) return {};
  return {sender.sent[0].Status, sender.sent[0].Headers, sender.sent[0].Body};
}

}  // namespace pluginclient::testing
