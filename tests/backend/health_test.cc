// The server's health service: Check and Watch as gRPC's standard health
// service answers them, over a real in-process gRPC server.
#include "backend/health.h"

#include <chrono>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace backend::internal {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Runs a HealthService inside a real gRPC server and talks to it through a stub over an in-process
// channel. SetUp starts the server first and then marks "plugin" and the empty name as serving, so
// tests begin with two known services. They change statuses directly on health_ and observe the
// effect through Check or Watch, which means the service is used from the test's thread and the
// server's threads at once.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.RegisterService(&health_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = Health::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
    health_.SetServingStatus("plugin", true);
    health_.SetServingStatus("", true);
  }
  // A deadline of now makes the server cancel calls still running instead of waiting for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  // The status Check answers for `service`, or the gRPC error code as a
  // negative number.
  int Check(const std::string& service) {
    grpc::ClientContext cc;
    // The deadline turns a call that hangs into a failed check.
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    grpc::Status st = stub_->Check(&cc, req, &resp);
    // Health statuses are not negative, so a negated error code cannot be mistaken for one:
    // SERVING is 1, NOT_FOUND comes back as -5.
    return st.ok() ? static_cast<int>(resp.status()) : -static_cast<int>(st.error_code());
  }

  // Members are destroyed in reverse order. The server keeps a plain pointer to the service, so
  // health_ has to be declared before server_.
  HealthService health_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthTest, CheckAnswersKnownServicesAndNotFoundOtherwise) {
  EXPECT_EQ(Check("plugin"), HealthCheckResponse::SERVING);
  EXPECT_EQ(Check(""), HealthCheckResponse::SERVING);
  EXPECT_EQ(Check("pluginv2.Data"), -grpc::StatusCode::NOT_FOUND);
  health_.SetServingStatus("plugin", false);
  EXPECT_EQ(Check("plugin"), HealthCheckResponse::NOT_SERVING);
}

TEST_F(HealthTest, ShutdownMakesEveryServiceNotServingForGood) {
  health_.Shutdown();
  EXPECT_EQ(Check("plugin"), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check(""), HealthCheckResponse::NOT_SERVING);
  // Updates after Shutdown are dropped: "plugin" stays not serving and "new" is not even
  // registered, so Check answers not found for it.
  health_.SetServingStatus("plugin", true);
  health_.SetServingStatus("new", true);
  EXPECT_EQ(Check("plugin"), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check("new"), -grpc::StatusCode::NOT_FOUND);
}

TEST_F(HealthTest, WatchSendsTheStatusAndEachChangeUntilCancelled) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  HealthCheckRequest req;
  req.set_service("later");
  auto reader = stub_->Watch(&cc, req);
  HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  // Watching an unknown name is not an error as it is for Check. The stream stays open and reports
  // the service once it appears.
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  health_.SetServingStatus("later", true);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  // Setting the same status again sends nothing; the next change does.
  health_.SetServingStatus("later", true);
  health_.SetServingStatus("later", false);
  // Had the repeated SERVING been sent, this read would return it instead of NOT_SERVING.
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  health_.SetServingStatus("later", true);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  health_.Shutdown();
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);

  // Cancelling ends the watch on the server too: the server then shuts down
  // without waiting for it.
  cc.TryCancel();
  // Read has to fail first, as Finish delivers the final status once no messages are left.
  EXPECT_FALSE(reader->Read(&resp));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // A watch still blocked on the server would hold Shutdown up to its 10 second limit, so
  // finishing within 5 shows it had ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace backend::internal
