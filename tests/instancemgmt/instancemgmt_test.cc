// The instance cache: keys, staleness, concurrent first calls, failing
// factories, disposal, and the automatic manager's forwarding.
#include "backend/instancemgmt/instancemgmt.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/callkeys/tenant.h"
#include "backend/vantorcfg.h"

namespace backend::instancemgmt {
namespace {

using namespace std::chrono_literals;

// The counters are atomic because factories and dispose timers touch them from threads other than
// the one that reads them. The gauge takes a signed delta, so a replacement can bring it back to
// its old value, while `created` only grows.
class FakeMetrics final : public InstanceMetrics {
 public:
  void InstanceCreated() override { ++created; }
  void ActiveInstancesAdd(int64_t delta) override { active += delta; }
  std::atomic<int> created{0};
  std::atomic<int64_t> active{0};
};

// An instance that answers health checks with its settings' name and records
// its disposal.
class TestInstance final : public Instance, public CheckHealthHandler, public InstanceDisposer {
 public:
  explicit TestInstance(std::string name) : name(std::move(name)) {}
  // Answering with the name shows which settings built the instance that a forwarded call reached.
  HandlerResult<CheckHealthResult> CheckHealth(const core::Context&,
                                               const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::kOk, name, ""};
  }
  // The flag changes under `mu` and before the notify, so a waiter in WaitDisposed can't miss it.
  void Dispose() override {
    std::lock_guard lock(mu);
    disposed = true;
    cv.notify_all();
  }
  // The predicate is checked before sleeping, so a disposal that already happened returns true at
  // once. On timeout the result is the flag's value, false.
  bool WaitDisposed(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return disposed; });
  }
  bool Disposed() {
    std::lock_guard lock(mu);
    return disposed;
  }

  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool disposed = false;
};

// Builds a call's context. `updated_ms` and `cfg` are what the staleness tests vary; `name` can
// change without making a cached instance stale.
PluginContext PC(int64_t id, int64_t updated_ms, VantorCfg::Map cfg = {}, std::string name = "ds") {
  PluginContext pc;
  pc.PluginID = "p";
  DataSourceInstanceSettings s;
  s.ID = id;
  s.Name = std::move(name);
  s.Updated = core::Time::FromUnixMilli(updated_ms);
  pc.DataSourceInstanceSettings = s;
  pc.VantorConfig = std::make_shared<const VantorCfg>(std::move(cfg));
  return pc;
}

// The manager holds a raw pointer to `metrics`. Members are destroyed in reverse order, so `im`
// must stay declared after `metrics`.
struct Fixture {
  // The one-hour default keeps idle disposal out of tests that don't ask for it.
  explicit Fixture(InstanceFactoryFunc factory, std::chrono::milliseconds idle_timeout = std::chrono::hours(1)) {
    InstanceManagerOptions opts;
    // A short delay lets tests see the disposal of a replaced instance within milliseconds.
    opts.dispose_delay = 10ms;
    opts.idle_timeout = idle_timeout;
    opts.metrics = &metrics;
    im = New(NewDataSourceProvider(std::move(factory), &metrics), opts);
  }
  FakeMetrics metrics;
  std::unique_ptr<InstanceManager> im;
};

// The factory keeps a reference to `calls`, so the counter must outlive the manager. The tests
// therefore declare it before the fixture.
InstanceFactoryFunc CountingFactory(std::atomic<int>& calls) {
  return [&calls](const core::Context&, DataSourceInstanceSettings s)
             -> core::Result<std::shared_ptr<Instance>> {
    ++calls;
    return std::make_shared<TestInstance>(s.Name);
  };
}

const core::Context kCtx = core::Context::Background();

// Dispose timers decrement the gauge after Dispose returns; wait for that
// before reading it (and before the fixture's metrics go away).
bool WaitForActive(const FakeMetrics& m, int64_t want) {
  // 500 polls of 10 ms give the gauge about five seconds to settle, and a match returns at once.
  for (int i = 0; i < 500; ++i) {
    if (m.active.load() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(InstanceManagerTest, ConcurrentFirstCallsBuildOnce) {
  std::atomic<int> calls{0};
  // `in_factory` reports that the first build has begun; `release` holds that build open until the
  // test lets it go.
  std::latch in_factory(1), release(1);
  Fixture f([&](const core::Context&, DataSourceInstanceSettings s)
                -> core::Result<std::shared_ptr<Instance>> {
    ++calls;
    in_factory.count_down();
    release.wait();  // the second caller arrives while the first builds
    return std::make_shared<TestInstance>(s.Name);
  });
  std::shared_ptr<Instance> a, b;
  std::thread t1([&] { a = f.im->Get(kCtx, PC(1, 100)).value(); });
  // Without this wait the second thread could be the one that builds, and the overlap would not be
  // controlled.
  in_factory.wait();
  std::thread t2([&] { b = f.im->Get(kCtx, PC(1, 100)).value(); });
  // Gives the second caller time to reach Get while the build is still held. If it comes later, it
  // finds the finished instance and the checks still hold.
  std::this_thread::sleep_for(20ms);
  release.count_down();
  t1.join();
  t2.join();
  // `a` and `b` are read only after both joins, so the threads' writes to them are complete.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.metrics.created.load(), 1);
  EXPECT_EQ(f.metrics.active.load(), 1);
}

TEST(InstanceManagerTest, StalenessFollowsUpdateTimeAndHostConfigOnly) {
  std::atomic<int> calls{0};
  Fixture f(CountingFactory(calls));
  auto first = f.im->Get(kCtx, PC(1, 100, {{"VT_X", "a"}})).value();
  // Name and other settings do not count.
  EXPECT_EQ(f.im->Get(kCtx, PC(1, 100, {{"VT_X", "a"}}, "renamed")).value(), first);
  // The count is still 1, so the renamed call was served from the cache.
  EXPECT_EQ(calls.load(), 1);
  // A newer update time rebuilds.
  auto second = f.im->Get(kCtx, PC(1, 200, {{"VT_X", "a"}})).value();
  EXPECT_NE(second, first);
  // So does a changed host configuration value.
  auto third = f.im->Get(kCtx, PC(1, 200, {{"VT_X", "b"}})).value();
  EXPECT_NE(third, second);
  EXPECT_EQ(calls.load(), 3);
  // Replacing keeps the gauge at one; both replaced instances get disposed.
  EXPECT_TRUE(static_cast<TestInstance*>(first.get())->WaitDisposed(5s));
  // Five seconds is only an upper bound; the wait ends as soon as Dispose runs.
  EXPECT_TRUE(static_cast<TestInstance*>(second.get())->WaitDisposed(5s));
  EXPECT_FALSE(static_cast<TestInstance*>(third.get())->Disposed());
  // Three instances were created and two disposed, which leaves 3 - 2 = 1.
  EXPECT_TRUE(WaitForActive(f.metrics, 1));
  EXPECT_EQ(f.metrics.created.load(), 3);
}

TEST(InstanceManagerTest, TenantKeysAreSeparate) {
  std::atomic<int> calls{0};
  Fixture f(CountingFactory(calls));
  auto plain = f.im->Get(kCtx, PC(42, 1)).value();
  auto tenant = f.im->Get(WithTenantID(kCtx, "t1"), PC(42, 1)).value();
  auto empty_tenant = f.im->Get(WithTenantID(kCtx, ""), PC(42, 1)).value();
  EXPECT_NE(plain, tenant);
  EXPECT_EQ(plain, empty_tenant);
  // Three calls make two builds: an empty tenant ID shares the key of a call with no tenant.
  EXPECT_EQ(calls.load(), 2);

  auto provider = NewDataSourceProvider(CountingFactory(calls), nullptr);
  EXPECT_EQ(provider->GetKey(WithTenantID(kCtx, "t1"), PC(42, 1)).value(), InstanceKey("t1#42"));
  EXPECT_EQ(provider->GetKey(kCtx, PC(42, 1)).value(), InstanceKey(int64_t{42}));
  // The key's type counts as well as its digits: the integer 42 and the text "42" are different
  // keys.
  EXPECT_NE(provider->GetKey(kCtx, PC(42, 1)).value(), InstanceKey("42"));
}

TEST(InstanceManagerTest, FailingFactoryKeepsTheStaleInstanceAndRetries) {
  std::atomic<int> calls{0};
  // Switches the factory between success and failure while the manager keeps running.
  std::atomic<bool> fail{false};
  Fixture f([&](const core::Context&, DataSourceInstanceSettings s)
                -> core::Result<std::shared_ptr<Instance>> {
    ++calls;
    if (fail) return core::Fail("bad settings");
    return std::make_shared<TestInstance>(s.Name);
  });
  auto first = f.im->Get(kCtx, PC(1, 100)).value();
  fail = true;
  for (int i = 0; i < 2; ++i) {
    core::Result<std::shared_ptr<Instance>> r = f.im->Get(kCtx, PC(1, 200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "bad settings");
  }
  // One successful build plus two failed attempts.
  EXPECT_EQ(calls.load(), 3);  // every call for the stale key tries again
  // The creation counter includes failed attempts, so it matches the factory calls here and not
  // the live instances.
  EXPECT_EQ(f.metrics.created.load(), 3);
  // The stale instance was neither disposed nor counted out.
  std::this_thread::sleep_for(50ms);
  // The 50 ms pause is five times the dispose delay, so a disposal scheduled by the failed calls
  // would most likely have shown by now.
  EXPECT_FALSE(static_cast<TestInstance*>(first.get())->Disposed());
  EXPECT_EQ(f.metrics.active.load(), 1);
  // An older call still finds it.
  EXPECT_EQ(f.im->Get(kCtx, PC(1, 100)).value(), first);

  fail = false;
  // The same update time that failed twice now builds, so the failure was not cached.
  auto replacement = f.im->Get(kCtx, PC(1, 200)).value();
  EXPECT_NE(replacement, first);
  EXPECT_TRUE(static_cast<TestInstance*>(first.get())->WaitDisposed(5s));
  EXPECT_TRUE(WaitForActive(f.metrics, 1));
}

TEST(InstanceManagerTest, MissingSettingsIsAnError) {
  std::atomic<int> calls{0};
  Fixture f(CountingFactory(calls));
  // A default context carries no data source settings, so the key can't be formed and Get returns
  // an error.
  PluginContext no_settings;
  EXPECT_EQ(f.im->Get(kCtx, no_settings).error().Text(), "data source instance settings cannot be nil");
  std::shared_ptr<Instance> seen;
  // `seen` is read right after Do returns, so the callback must have run by then.
  ASSERT_TRUE(f.im->Do(kCtx, PC(1, 1), [&](std::shared_ptr<Instance> i) { seen = i; }));
  EXPECT_NE(seen, nullptr);
}

TEST(InstanceManagerTest, IdleInstancesAreDisposedAndRebuiltWhileBusyOnesStay) {
  std::atomic<int> calls{0};
  // The sweep needs a short idle timeout here, still well above the 20 ms between calls for data
  // source 1.
  Fixture f(CountingFactory(calls), 150ms);
  std::shared_ptr<Instance> busy = f.im->Get(kCtx, PC(1, 100)).value();
  std::shared_ptr<Instance> idle = f.im->Get(kCtx, PC(2, 100)).value();
  EXPECT_EQ(f.metrics.active.load(), 2);
  // Data source 1 is asked for far more often than the idle timeout.
  for (int i = 0; i < 40; ++i) {
    // Forty rounds of at least 20 ms last 800 ms or more, over five idle timeouts. The same
    // pointer each time shows that use keeps the instance alive.
    EXPECT_EQ(f.im->Get(kCtx, PC(1, 100)).value(), busy);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(static_cast<TestInstance*>(idle.get())->WaitDisposed(5s));
  EXPECT_FALSE(static_cast<TestInstance*>(busy.get())->Disposed());
  EXPECT_TRUE(WaitForActive(f.metrics, 1));
  // Still the two first builds: the busy instance was never replaced.
  EXPECT_EQ(calls.load(), 2);

  std::shared_ptr<Instance> rebuilt = f.im->Get(kCtx, PC(2, 100)).value();
  EXPECT_NE(rebuilt, idle);
  EXPECT_EQ(calls.load(), 3);
  // The rebuilt instance counts again, next to the busy one.
  EXPECT_EQ(f.metrics.active.load(), 2);
  f.im.reset();  // stops the sweeper before the metrics go
}

TEST(LockerTest, ForgetDropsOnlyALockNobodyHolds) {
  Locker l;
  const InstanceKey key(int64_t{7});
  l.Lock(key);
  // The key is locked, so Forget must leave the entry in place; the size stays 1.
  l.Forget(key);
  EXPECT_EQ(l.Size(), 1u);
  // Starts as true so that the check below passes only if TryLock really returned false.
  bool other_got_it = true;
  // The attempt comes from another thread, so it doesn't depend on how the lock treats its own
  // holder. The join completes the write before the check.
  std::thread([&] { other_got_it = l.TryLock(key); }).join();
  EXPECT_FALSE(other_got_it);
  l.Unlock(key);
  // A shared hold must also refuse an exclusive attempt.
  l.RLock(key);
  std::thread([&] { other_got_it = l.TryLock(key); }).join();
  EXPECT_FALSE(other_got_it);
  l.RUnlock(key);
  l.Forget(key);
  EXPECT_EQ(l.Size(), 0u);
  // A forgotten key works as a new one.
  EXPECT_TRUE(l.TryLock(key));
  l.Unlock(key);
  // Unlock alone keeps the entry; only Forget removes it.
  EXPECT_EQ(l.Size(), 1u);
}

TEST(LockerTest, UnlockingAnUnknownKeyIsAFault) {
  Locker l;
  try {
    l.Unlock(InstanceKey("t#1"));
    // Reached only when Unlock doesn't throw. The message checked below must name the key.
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "lock for key 't#1' not initialized");
  }
}

TEST(ManagerTest, ForwardsToWhatTheInstanceOffers) {
  std::atomic<bool> fail{false};
  auto factory = [&](const core::Context&, DataSourceInstanceSettings s)
      -> core::Result<std::shared_ptr<Instance>> {
    if (fail) return core::Fail("factory failed: no token");
    return std::make_shared<TestInstance>(s.Name);
  };
  Manager m(New(NewDataSourceProvider(factory, nullptr)));

  CheckHealthRequest health;
  // The name "mine" must travel through settings, factory and instance into the health message.
  health.PluginContext = PC(7, 1, {}, "mine");
  HandlerResult<CheckHealthResult> ok = m.CheckHealth(kCtx, health);
  ASSERT_TRUE(ok.response);
  EXPECT_EQ(ok.response->Message, "mine");

  // Operations the instance does not offer.
  SubscribeStreamRequest sub;
  sub.PluginContext = PC(7, 1);
  HandlerResult<SubscribeStreamResponse> r = m.SubscribeStream(kCtx, sub);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "unimplemented");
  // 12 is gRPC's UNIMPLEMENTED status code.
  EXPECT_EQ(core::GrpcCode(*r.error), 12);
  QueryDataRequest q;
  q.PluginContext = PC(7, 1);
  EXPECT_EQ(m.QueryData(kCtx, q).error->Text(), "unimplemented");

  // A failing factory: health answers an error result, other calls the error.
  fail = true;
  // The newer update time makes the cached instance stale, so the manager has to call the factory,
  // which now fails. With time 1 the old instance would have answered.
  health.PluginContext = PC(7, 2);
  HandlerResult<CheckHealthResult> down = m.CheckHealth(kCtx, health);
  ASSERT_TRUE(down.response);
  // For health checks the failure is the content of a response, so the error side stays empty.
  EXPECT_FALSE(down.error);
  EXPECT_EQ(down.response->Status, HealthStatus::kError);
  EXPECT_EQ(down.response->Message, "factory failed: no token");
  q.PluginContext = PC(7, 2);
  EXPECT_EQ(m.QueryData(kCtx, q).error->Text(), "factory failed: no token");
}

}  // namespace
}  // namespace backend::instancemgmt
