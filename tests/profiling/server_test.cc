// The profiling endpoints over a real loopback server, every profile read by
// go tool pprof.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/endpoints.h"
#include "backend/profiling/heap.h"
#include "backend/profiling/http_server.h"
#include "backend/profiling/runtime/labels.h"
#include "backend/profiling/runtime/mutex.h"
#include "pprof_tool.h"
#include "served_profile.h"

namespace backend::profiling {
namespace {

using namespace std::chrono_literals;
using profiling_test::HavePprof;
using profiling_test::RawProfile;
using profiling_test::ReadRaw;
using profiling_test::ServedProfile;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoints = std::make_shared<ProfilingEndpoints>();
    auto s = HttpServer::Listen("", [endpoints](const HttpRequest& r) { return endpoints->Serve(r); });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  // The client's own allocations stay out of the heap records.
  httplib::Result Get(const std::string& path) {
    HeapSamplingExemption exempt;
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(20s);
    return c.Get(path);
  }
  // Fetches a profile and reads it with pprof.
  RawProfile Profile(const std::string& path) {
    HeapSamplingExemption exempt;
    return ServedProfile(Get(path), path);
  }
  // Sends `raw` as it is and returns the status line of the answer.
  std::string RawExchange(const std::string& raw) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return "connect failed";
    }
    size_t sent = 0;
    while (sent < raw.size()) {
      ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// The mapping line of the test executable itself, with a build ID.
bool ListsOwnExecutableWithBuildId(const RawProfile& p) {
  return std::any_of(p.mappings.begin(), p.mappings.end(), [](const std::string& m) {
    const size_t at = m.find("profiling_tests ");
    return at != std::string::npos && m.size() >= at + 16 + 40;
  });
}

std::atomic<bool> burning{false};
std::atomic<int> burners{0};  // threads that have reached the burning loop

__attribute__((noinline)) void BurnLoop() {
  volatile uint64_t x = 1;
  while (burning.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1;
  }
}

__attribute__((noinline)) void BurnCpu() {
  burners.fetch_add(1);
  BurnLoop();
}

TEST_F(ServerTest, CpuProfileSamplesEveryThreadWithItsLabels) {
  if (!HavePprof()) GTEST_SKIP() << profiling_test::kNoPprof;
  burning = true;
  burners = 0;
  std::thread labelled([] {
    SetThreadLabels({"query-span", "00f067aa0ba902b7"});
    BurnCpu();
  });
  std::thread plain(BurnCpu);
  // The profile starts once both threads burn: a sample taken while the
  // labelled thread still frees its label texts would have its leaf in libc.
  while (burners.load() < 2) std::this_thread::yield();
  // A second profile while the first runs is refused at once.
  std::thread second([this] {
    std::this_thread::sleep_for(300ms);
    auto r = Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  });
  auto response = Get("/debug/pprof/profile?seconds=1");
  second.join();
  burning = false;
  labelled.join();
  plain.join();
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  EXPECT_EQ(response->get_header_value("Content-Type"), "application/octet-stream");
  auto p = ReadRaw(response->body);
  ASSERT_TRUE(p);

  EXPECT_EQ(p->period_type, "cpu nanoseconds");
  EXPECT_EQ(p->period, 10000000);
  EXPECT_EQ(p->sample_types, (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  int64_t labelled_samples = 0, plain_samples = 0;
  for (const auto& s : p->samples) {
    ASSERT_EQ(s.values.size(), 2u);
    EXPECT_EQ(s.values[1], s.values[0] * 10000000);
    if (s.labels.empty()) {
      plain_samples += s.values[0];
    } else {
      EXPECT_EQ(s.labels.at("span_name"), "query-span");
      EXPECT_EQ(s.labels.at("span_id"), "00f067aa0ba902b7");
      labelled_samples += s.values[0];
    }
  }
  // Both threads burn for the whole second (how much CPU they get depends on
  // the machine's load).
  EXPECT_GT(labelled_samples, 0) << p->text;
  EXPECT_GT(plain_samples, 0) << p->text;
  EXPECT_TRUE(ListsOwnExecutableWithBuildId(*p)) << p->text;

  // The leaf of the labelled samples is the burning loop: the location's
  // address lies in BurnLoop (a few dozen bytes long). Under ThreadSanitizer
  // the loop's atomic load is a call into the sanitizer's runtime, so a leaf
  // may lie there too.
  std::map<uint64_t, std::pair<uint64_t, int>> location_of;  // id -> address, mapping
  std::istringstream locations(p->text.substr(p->text.find("Locations")));
  std::string line;
  while (std::getline(locations, line) && line != "Mappings") {
    uint64_t id = 0, addr = 0;
    int mapping = 0;
    if (std::sscanf(line.c_str(), " %lu: %lx M=%d", &id, &addr, &mapping) >= 2) {
      location_of[id] = {addr, mapping};
    }
  }
  int runtime_mapping = -1;
#if defined(__SANITIZE_THREAD__)
  for (const auto& m : p->mappings) {
    if (m.find("libtsan") != std::string::npos) runtime_mapping = std::atoi(m.c_str());
  }
#endif
  const auto burn = reinterpret_cast<uint64_t>(&BurnLoop);
  for (const auto& s : p->samples) {
    if (s.labels.empty() || s.locations.empty()) continue;
    const auto [leaf, mapping] = location_of[s.locations[0]];
    if (mapping == runtime_mapping) continue;
    EXPECT_GE(leaf, burn) << p->text;
    EXPECT_LT(leaf, burn + 256) << p->text;
  }
}

TEST(CpuProfileSecondsTest, DefaultsAndCap) {
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"", 30},      {"abc", 30},     {"0", 30},          {"-5", 30},
      {"1.5", 30},   {"1", 1},        {"+2", 2},          {"007", 7},
      {"300", 300},  {"301", 300},    {"99999999999999999999999", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuProfileSeconds(c.text), c.seconds) << c.text;
}

// Allocations the heap test can find: `n` blocks of `size` bytes.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> KeepBlocks(int n, size_t size) {
  std::vector<std::unique_ptr<char[]>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(new char[size]);
  return out;
}
char* volatile escaped;
__attribute__((noinline)) void DropBlocks(int n, size_t size) {
  for (int i = 0; i < n; ++i) {
    // Stored where the compiler must assume it is read, so that the pair is
    // not optimised away.
    escaped = new char[size];
    delete[] escaped;
  }
}

// The heap samples whose object size is `size`.
std::vector<RawProfile::Sample> OfSize(const RawProfile& p, size_t size) {
  std::vector<RawProfile::Sample> out;
  for (const auto& s : p.samples) {
    auto it = s.labels.find("bytes");
    if (it != s.labels.end() && it->second == std::to_string(size)) out.push_back(s);
  }
  return out;
}

TEST_F(ServerTest, DeltaHeapReportsNewAllocationsOnceAndLiveObjectsAlways) {
  if (!HavePprof()) GTEST_SKIP() << profiling_test::kNoPprof;
  // 96 KiB blocks at a 4 KiB rate: every block is sampled (the odds of
  // skipping one are e^-24).
  constexpr size_t kSize = 96 * 1024;
  if (!EnableHeapSampling(4096)) GTEST_SKIP() << "this build keeps the sanitizer's allocator and samples no heap";
  auto kept = KeepBlocks(8, kSize);
  DropBlocks(8, kSize);

  // Two quick requests; this thread allocates nothing in between.
  RawProfile first, second;
  {
    HeapSamplingExemption exempt;
    first = Profile("/debug/pprof/delta_heap");
    second = Profile("/debug/pprof/delta_heap");
  }
  EXPECT_EQ(first.period_type, "space bytes");
  EXPECT_EQ(first.period, 4096);
  EXPECT_EQ(first.sample_types, (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                                          "inuse_objects/count", "inuse_space/bytes"}));
  EXPECT_TRUE(ListsOwnExecutableWithBuildId(first)) << first.text;
  // The kept and the dropped blocks come from two stacks; the scaling factor
  // 1/(1-e^-24) leaves the counts as they are.
  std::vector<RawProfile::Sample> blocks = OfSize(first, kSize);
  ASSERT_EQ(blocks.size(), 2u) << first.text;
  std::sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return a.values[2] > b.values[2]; });
  EXPECT_EQ(blocks[0].values, (std::vector<int64_t>{8, 8 * kSize, 8, 8 * kSize}));
  EXPECT_EQ(blocks[1].values, (std::vector<int64_t>{8, 8 * kSize, 0, 0}));

  // The second: no new allocations anywhere, and only the stack that still
  // holds live blocks.
  for (const auto& s : second.samples) {
    EXPECT_EQ(s.values[0], 0) << second.text;
    EXPECT_EQ(s.values[1], 0) << second.text;
    EXPECT_GT(s.values[2], 0) << second.text;
  }
  blocks = OfSize(second, kSize);
  ASSERT_EQ(blocks.size(), 1u) << second.text;
  EXPECT_EQ(blocks[0].values, (std::vector<int64_t>{0, 0, 8, 8 * kSize}));

  // Once freed, the blocks leave the profile.
  kept.clear();
  EXPECT_TRUE(OfSize(Profile("/debug/pprof/delta_heap"), kSize).empty());
  // The whole heap profile still counts them as allocated.
  RawProfile heap = Profile("/debug/pprof/heap");
  int64_t allocated = 0;
  for (const auto& s : OfSize(heap, kSize)) allocated += s.values[0];
  EXPECT_GE(allocated, 16);
  EnableHeapSampling(0);
}

// Holds `mu` for `hold` on another thread while this one waits for it.
__attribute__((noinline)) void WaitForHeldMutex(Mutex& mu, std::chrono::milliseconds hold) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::lock_guard lock(mu);
    held = true;
    std::this_thread::sleep_for(hold);
  });
  while (!held) std::this_thread::yield();
  { std::lock_guard lock(mu); }
  holder.join();
}

TEST_F(ServerTest, DeltaContentionProfilesReportEachWaitOnce) {
  if (!HavePprof()) GTEST_SKIP() << profiling_test::kNoPprof;
  const int64_t old_block = SetBlockProfileRate(1);
  const int64_t old_fraction = SetMutexProfileFraction(1);
  // Whatever happened before this test is reported by the first requests.
  Get("/debug/pprof/delta_block");
  Get("/debug/pprof/delta_mutex");

  Mutex mu;
  WaitForHeldMutex(mu, 60ms);
  for (const char* path : {"/debug/pprof/delta_mutex", "/debug/pprof/delta_block"}) {
    RawProfile p = Profile(path);
    EXPECT_EQ(p.period_type, "contentions count") << path;
    EXPECT_EQ(p.period, 1) << path;
    EXPECT_EQ(p.sample_types, (std::vector<std::string>{"contentions/count", "delay/nanoseconds"}));
    ASSERT_EQ(p.samples.size(), 1u) << path << "\n" << p.text;
    EXPECT_EQ(p.samples[0].values[0], 1) << p.text;
    EXPECT_GE(p.samples[0].values[1], 40'000'000) << p.text;
    EXPECT_LT(p.samples[0].values[1], 10'000'000'000) << p.text;
    EXPECT_TRUE(ListsOwnExecutableWithBuildId(p)) << p.text;
    // Nothing new since.
    EXPECT_TRUE(Profile(path).samples.empty()) << path;
  }

  // A condition wait is blocking, not contention.
  Mutex cv_mu;
  CondVar cv;
  {
    std::unique_lock lock(cv_mu);
    cv.wait_for(lock, 30ms);
  }
  EXPECT_EQ(Profile("/debug/pprof/delta_block").samples.size(), 1u);
  EXPECT_TRUE(Profile("/debug/pprof/delta_mutex").samples.empty());

  SetBlockProfileRate(old_block);
  SetMutexProfileFraction(old_fraction);
}

TEST_F(ServerTest, DeltaAnswersNameTheirProfile) {
  struct Case {
    const char* path;
    const char* disposition;
  } cases[] = {
      {"/debug/pprof/delta_heap", "attachment; filename=\"heap.pprof.gz\""},
      {"/debug/pprof/delta_block", "attachment; filename=\"block.pprof.gz\""},
      {"/debug/pprof/delta_mutex", "attachment; filename=\"mutex.pprof.gz\""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream") << c.path;
    EXPECT_EQ(r->get_header_value("Content-Disposition"), c.disposition) << c.path;
    // gzip magic
    ASSERT_GE(r->body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(r->body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(r->body[1]), 0x8b);
  }
}

TEST_F(ServerTest, NamedProfilesAreReadable) {
  if (!HavePprof()) GTEST_SKIP() << profiling_test::kNoPprof;
  struct Case {
    const char* name;
    const char* period_type;
  } cases[] = {
      {"heap", "space bytes"},
      {"allocs", "space bytes"},
      {"block", "contentions count"},
      {"mutex", "contentions count"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Profile(std::string("/debug/pprof/") + c.name).period_type, c.period_type) << c.name;
  }
}

TEST_F(ServerTest, OtherEndpointsAnswerWhatTheProcessHas) {
  struct Case {
    const char* path;
    int status;
    const char* content_type;
    const char* body_part;
  } cases[] = {
      {"/debug/pprof/", 200, "text/html; charset=utf-8", "delta_heap"},
      {"/debug/pprof/cmdline", 200, "text/plain; charset=utf-8", "profiling_tests"},
      {"/debug/pprof/trace?seconds=1", 501, "text/plain; charset=utf-8", "not supported"},
      {"/debug/pprof/symbol", 200, "text/plain; charset=utf-8", "num_symbols: 1\n"},
      {"/debug/pprof/goroutine", 404, "text/plain; charset=utf-8", "Unknown profile"},
      {"/debug/pprof/heap/extra", 404, "text/plain; charset=utf-8", "Unknown profile"},
      {"/metrics", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type) << c.path;
    EXPECT_NE(r->body.find(c.body_part), std::string::npos) << c.path << ": " << r->body;
  }
}

TEST_F(ServerTest, SymbolNamesOnlyAddressesInsideASymbol) {
  const auto pc = reinterpret_cast<uintptr_t>(&getpid) + 1;
  char body[64];
  std::snprintf(body, sizeof body, "%#lx+0x1+junk+", static_cast<unsigned long>(pc));
  HeapSamplingExemption exempt;
  httplib::Client c("127.0.0.1", server_->port());
  auto r = c.Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(r);
  // One line, for the address inside getpid (the C library names it by one
  // of its aliases); 0x1 and the junk are left out.
  char want[64];
  std::snprintf(want, sizeof want, "num_symbols: 1\n%#lx ", static_cast<unsigned long>(pc));
  EXPECT_TRUE(r->body.starts_with(want)) << r->body;
  EXPECT_TRUE(r->body.ends_with("getpid\n")) << r->body;
  EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 2) << r->body;
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndTheServerGoesOn) {
  struct Case {
    std::string raw;
    const char* status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /debug/pprof/ SPDY/3\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET debug HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /debug/pprof/%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /debug/pprof/symbol HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"GET /debug/pprof HTTP/1.1\r\n\r\n", "HTTP/1.1 301 Moved Permanently"},
      {"HEAD /debug/pprof/cmdline HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawExchange(c.raw), c.status_line) << c.raw.substr(0, 60);
  auto r = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(FormTest, DecodesPairsAndSkipsBadEscapes) {
  EXPECT_EQ(ParseForm("a=1&b=x+y%21&&c&d=%zz&e=%4"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
}

TEST(ListenTest, RefusesBadAndTakenPorts) {
  auto taken = HttpServer::Listen("", [](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_TRUE(taken);
  const std::string port = std::to_string((*taken)->port());
  struct Case {
    std::string port;
    std::string error;
  } cases[] = {
      {port, "listen tcp :" + port + ": bind: address already in use"},
      {"70000", "listen tcp :70000: invalid port"},
      {"no-such-service", "listen tcp :no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    auto s = HttpServer::Listen(c.port, [](const HttpRequest&) { return HttpResponse{}; });
    ASSERT_FALSE(s) << c.port;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace backend::profiling
