// gRPC's event engine deferred to its first use: an engine nobody calls
// starts no thread, the first call creates gRPC's own engine and every call
// reaches it (closures run on its threads, timers fire, cancellation
// works), and the plugin executable reaches its handshake without the
// engine's threads.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "backend/eventengine.h"
#include "plugin_process.h"

namespace {

namespace ee = grpc_event_engine::experimental;
using std::chrono::milliseconds;

// How many threads of process `pid` (0: this one) are named `name`.
int ThreadsNamed(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string c;
    if (std::getline(comm, c) && c == name) ++n;
  }
  ::closedir(d);
  return n;
}

int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(DeferredEventEngine, StartsAtTheFirstCallAndPassesEveryCallOn) {
  backend::DeferDefaultEventEngine();
  grpc_init();  // as gRPC is, whenever its own code calls an engine
  const int before = Threads();
  std::unique_ptr<ee::EventEngine> engine = ee::CreateEventEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Threads(), before) << "an engine nobody has called starts no thread";

  std::promise<std::thread::id> ran;
  engine->Run([&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_GT(Threads(), before);

  const auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> fired;
  engine->RunAfter(milliseconds(30), [&] { fired.set_value(std::chrono::steady_clock::now()); });
  auto g = fired.get_future();
  ASSERT_EQ(g.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(g.get() - start, milliseconds(30));

  std::atomic<bool> late{false};
  ee::EventEngine::TaskHandle h = engine->RunAfter(std::chrono::hours(1), [&] { late = true; });
  EXPECT_TRUE(engine->Cancel(h));
  EXPECT_FALSE(engine->Cancel(h));
  engine.reset();
  EXPECT_FALSE(late);
  grpc_shutdown();
}

TEST(PluginStart, ReachesTheHandshakeWithoutEventEngineThreads) {
  pluginhost::StartOptions o;
  o.executable = VK_PLUGIN_EXE;
  o.env = {{"VT_KORIMO_API_URL", "http://127.0.0.1:1"}};
  auto p = pluginhost::PluginProcess::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().Text();
  // gRPC's engine names its pool threads so. The server's own threads name
  // themselves as they start, which may be just after the handshake: once
  // one has, the names are known to be in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadsNamed((*p)->pid(), "grpcpp_sync_ser") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GT(ThreadsNamed((*p)->pid(), "grpcpp_sync_ser"), 0) << "the thread names have changed";
  EXPECT_EQ(ThreadsNamed((*p)->pid(), "event_engine"), 0);
}

}  // namespace
