// Per-data-source instances: built by the instance factory, cached under the
// data source's key, rebuilt when the host reports newer settings or a changed
// host configuration, and dropped when no call has used them for a while.
//
// `InstanceManager` owns the cache. `Manager` is the
// handler that serving hands to every adapter: it fetches the instance of each
// call and forwards the call to it when the instance offers that operation.
// Everything here is safe for concurrent use; calls for one key wait only
// while that key's instance is being built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "backend/handlers.h"
#include "backend/instance.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"

namespace backend::instancemgmt {

// The cache key: the numeric data-source ID, or "<tenant>#<id>" when the call
// names a tenant. An integer key never equals a text key.
using InstanceKey = std::variant<int64_t, std::string>;
// The key's text form (for messages).
std::string KeyText(const InstanceKey& key);

struct CachedInstance {
  ::backend::PluginContext PluginContext;  // of the call that built the instance
  std::shared_ptr<Instance> instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual core::Result<InstanceKey> GetKey(const core::Context& ctx,
                                           const ::backend::PluginContext& pc) = 0;
  // True when `cached` was built from settings older than those of `pc`.
  virtual bool NeedsUpdate(const core::Context& ctx, const ::backend::PluginContext& pc,
                           const CachedInstance& cached) = 0;
  virtual core::Result<std::shared_ptr<Instance>> NewInstance(
      const core::Context& ctx, const ::backend::PluginContext& pc) = 0;
};

// Where the instance metrics are counted (instance_metrics.h holds the
// process's implementation over the default registry). Safe for concurrent use.
class InstanceMetrics {
 public:
  virtual ~InstanceMetrics() = default;
  // plugins_datasource_instances_total: before every factory call.
  virtual void InstanceCreated() = 0;
  // plugins_active_instances: +1 per stored instance, -1 per replaced one.
  virtual void ActiveInstancesAdd(int64_t delta) = 0;
};

// The data-source provider around `factory`. `metrics` may be null and, when
// given, must outlive the provider.
// REQUIRES: `factory` is not empty ("fn cannot be nil").
std::shared_ptr<InstanceProvider> NewDataSourceProvider(InstanceFactoryFunc factory,
                                                        InstanceMetrics* metrics);

// One reader/writer lock per key, created on first use. A key's lock lives
// until `Forget` finds nobody holding or waiting for it. Safe for concurrent
// use.
class Locker {
 public:
  Locker();
  ~Locker();
  void Lock(const InstanceKey& key);
  // The write lock if nobody holds the key's lock; false without waiting.
  bool TryLock(const InstanceKey& key);
  // Faults with "lock for key '<key>' not initialized" for a key never locked.
  void Unlock(const InstanceKey& key);
  void RLock(const InstanceKey& key);
  void RUnlock(const InstanceKey& key);
  // Drops the key's lock when no call holds it or waits for it; a later use
  // creates it again.
  void Forget(const InstanceKey& key);
  // How many keys have a lock (for tests).
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // The instance for the call's plugin context, built or rebuilt as needed.
  virtual core::Result<std::shared_ptr<Instance>> Get(const core::Context& ctx,
                                                      const ::backend::PluginContext& pc) = 0;
  // Gets the instance and calls `fn` with it.
  // REQUIRES: `fn` is not empty ("fn cannot be nil").
  virtual core::Status Do(const core::Context& ctx, const ::backend::PluginContext& pc,
                          const std::function<void(std::shared_ptr<Instance>)>& fn) = 0;
};

struct InstanceManagerOptions {
  // How long a replaced instance lives on before Dispose is called.
  std::chrono::milliseconds dispose_delay{5000};
  // An instance that no call has asked for this long leaves the cache and
  // is disposed like a replaced one (the gauge follows); the key's next call
  // builds a new one. Zero or less keeps instances for the life of the
  // manager. The manager looks for idle instances every half of this time
  // (at most every minute) on a thread of its own.
  std::chrono::milliseconds idle_timeout{std::chrono::hours(1)};
  // May be null; when given, must outlive the manager.
  InstanceMetrics* metrics = nullptr;
};

std::unique_ptr<InstanceManager> New(std::shared_ptr<InstanceProvider> provider,
                                     InstanceManagerOptions options = {});

// The automatic manager: every handler interface, forwarded to the instance.
class Manager final : public QueryDataHandler,
                      public CheckHealthHandler,
                      public CallResourceHandler,
                      public StreamHandler {
 public:
  explicit Manager(std::unique_ptr<InstanceManager> im) : im_(std::move(im)) {}

  core::Result<std::shared_ptr<Instance>> Get(const core::Context& ctx,
                                              const ::backend::PluginContext& pc) {
    return im_->Get(ctx, pc);
  }
  core::Status Do(const core::Context& ctx, const ::backend::PluginContext& pc,
                  const std::function<void(std::shared_ptr<Instance>)>& fn) {
    return im_->Do(ctx, pc, fn);
  }

  HandlerResult<QueryDataResponse> QueryData(const core::Context& ctx,
                                             const QueryDataRequest& req) override;
  // A failure to get the instance answers an error-status result, not an error.
  HandlerResult<CheckHealthResult> CheckHealth(const core::Context& ctx,
                                               const CheckHealthRequest& req) override;
  core::Status CallResource(const core::Context& ctx, const CallResourceRequest& req,
                            CallResourceResponseSender& sender) override;
  HandlerResult<SubscribeStreamResponse> SubscribeStream(
      const core::Context& ctx, const SubscribeStreamRequest& req) override;
  HandlerResult<PublishStreamResponse> PublishStream(const core::Context& ctx,
                                                     const PublishStreamRequest& req) override;
  core::Status RunStream(const core::Context& ctx, const RunStreamRequest& req,
                         StreamSender& sender) override;

 private:
  std::unique_ptr<InstanceManager> im_;
};

// The error of an operation the instance does not offer: gRPC Unimplemented,
// "unimplemented".
core::Error ErrUnimplemented();

}  // namespace backend::instancemgmt
