// A plugin executable for the end-to-end tests of the serving layer: the real
// data-source entry and serving, with an instance whose answers the test
// chooses per query. Query JSON {"kind": ...}: "ok" (one frame), "error"
// (a plugin error), "downstream" (a downstream error), "panic" (a fault).
// Resource path "print" writes 3,000 bytes to standard output and 1,500 to
// standard error, so that the stdio stream has something to carry; path
// "hang" writes "hanging" to standard error and then never answers, ignoring
// its call's cancellation like a handler stuck where nothing can reach it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/datasource/datasource.h"
#include "backend/errorsource.h"
#include "backend/fault.h"
#include "backend/log/log.h"
#include "backend/metrics/defaults.h"
#include "core/json.h"
#include "data/frame.h"

namespace {

class TestInstance final : public backend::Instance,
                           public backend::QueryDataHandler,
                           public backend::CheckHealthHandler,
                           public backend::CallResourceHandler {
 public:
  explicit TestInstance(std::string name) : name_(std::move(name)) {}

  backend::HandlerResult<backend::QueryDataResponse> QueryData(
      const core::Context&, const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse resp;
    for (const backend::DataQuery& q : req.Queries) {
      std::string kind;
      if (auto v = core::json::Parse(q.JSON); v && v->IsObject()) {
        if (const core::json::Value* k = v->AsObject().Find("kind"); k && k->IsString()) {
          kind = k->AsString();
        }
      }
      backend::DataResponse& r = resp.Responses[q.RefID];
      if (kind == "ok") {
        r.Frames.push_back(std::make_shared<data::Frame>(
            "answer", std::vector<data::Field>{data::NewField<double>("value", std::nullopt, {1, 2, 3})}));
      } else if (kind == "downstream") {
        r.Error = core::Error("remote answered 503");
        r.ErrorSource = backend::ErrorSource::Downstream();
        r.Status = 503;
      } else if (kind == "panic") {
        throw backend::Fault("test fault in query " + q.RefID);
      } else {
        r.Error = core::Error("unknown kind " + core::Quote(kind));
      }
    }
    return resp;
  }

  backend::HandlerResult<backend::CheckHealthResult> CheckHealth(
      const core::Context&, const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "healthy: " + name_, ""};
  }

  core::Status CallResource(const core::Context&, const backend::CallResourceRequest& req,
                            backend::CallResourceResponseSender& sender) override {
    if (req.Path == "hang") {
      std::fputs("hanging\n", stderr);
      std::fflush(stderr);
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (req.Path == "print") {
      std::string out(3000, 'o'), err(1500, 'e');
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      std::fwrite(err.data(), 1, err.size(), stderr);
      std::fflush(stderr);
    }
    return sender.Send({200, {{"Content-Type", {"text/plain"}}}, "path=" + req.Path});
  }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  backend::log::Init();
  backend::metrics::DefaultRegistry();
  std::vector<std::string> args(argv + 1, argv + argc);
  backend::RunOutcome outcome = backend::datasource::Manage(
      "serving-test-plugin",
      [](const core::Context&, backend::DataSourceInstanceSettings settings)
          -> core::Result<std::shared_ptr<backend::Instance>> {
        return std::make_shared<TestInstance>(settings.Name);
      },
      {}, argv[0], args);
  if (outcome.error) backend::log::Default()->Error(outcome.error->Text());
  return outcome.exit_code;
}
