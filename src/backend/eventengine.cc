#include "backend/eventengine.h"

#include <memory>
#include <mutex>
#include <utility>

#include <grpc/event_engine/event_engine.h>

namespace backend {
namespace {

namespace ee = grpc_event_engine::experimental;

// An engine whose every call goes to gRPC's built-in engine, created by the
// first call.
class DeferredEventEngine final : public ee::EventEngine {
 public:
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const ee::EndpointConfig& config,
      std::unique_ptr<ee::MemoryAllocatorFactory> memory_allocator_factory) override {
    return Engine().CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                                   std::move(memory_allocator_factory));
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const ee::EndpointConfig& args, ee::MemoryAllocator memory_allocator,
                           Duration timeout) override {
    return Engine().Connect(std::move(on_connect), addr, args, std::move(memory_allocator), timeout);
  }
  bool CancelConnect(ConnectionHandle handle) override { return Engine().CancelConnect(handle); }
  bool IsWorkerThread() override { return Engine().IsWorkerThread(); }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override {
    return Engine().GetDNSResolver(options);
  }
  void Run(Closure* closure) override { Engine().Run(closure); }
  void Run(absl::AnyInvocable<void()> closure) override { Engine().Run(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override { return Engine().RunAfter(when, closure); }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return Engine().RunAfter(when, std::move(closure));
  }
  bool Cancel(TaskHandle handle) override { return Engine().Cancel(handle); }

 private:
  EventEngine& Engine() {
    std::call_once(once_, [this] {
      // The built-in factory again, so that the engine is gRPC's own (and
      // any engine gRPC creates from now on is too); no factory call is
      // running here, so replacing the factory is safe.
      ee::EventEngineFactoryReset();
      engine_ = ee::CreateEventEngine();
    });
    return *engine_;
  }

  std::once_flag once_;
  std::unique_ptr<EventEngine> engine_;
};

}  // namespace

void DeferDefaultEventEngine() {
  ee::SetEventEngineFactory([] { return std::make_unique<DeferredEventEngine>(); });
}

}  // namespace backend
