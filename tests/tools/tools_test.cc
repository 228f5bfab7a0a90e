// The sample API, plugin-host and the plugin's information and standalone
// modes, run as the real programs. Each test that starts the plugin uses its
// own copy of the plugin directory, so that standalone files and process
// clean-up of one test never reach another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/json.h"
#include "plugin_process.h"
#include "sample_api.h"
#include "support/loopback_port.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

// Programs are started with posix_spawn, their output goes to files in a temporary directory, and
// the checks read exit status, text and leftover files. Short runs go through RunProgram, which
// spawns, waits and reads both files; the plugin fixture wraps it to add the API address and
// token. Tests that need a live server call Spawn themselves, poll its output files until it is
// ready, then signal and reap it. The JSON helpers turn the printed frames back into columns,
// notices and page counts, which the pagination tests compare with a known event list or a
// deliberately faulty server.
extern char** environ;

namespace {
namespace fs = std::filesystem;

// A status of -1 means the program could not be started; Wait yields no negative value for a child
// it has reaped.
struct Outcome {
  int status = -1;
  std::string out, err;
};

using testsupport::FreeLoopbackPort;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WaitFor;

// Builds the child's environment from this process's own, minus `unset`, plus `extra`. Removal
// comes first, so a name in both ends up set. The returned pointers lead into `store`, which the
// caller must keep alive and unchanged until the spawn is done.
std::vector<char*> Envp(const std::map<std::string, std::string>& extra, std::vector<std::string>& store,
                        const std::vector<std::string>& unset = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    // Splits at the first equals sign, so a value may contain more of them.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : unset) env.erase(u);
  for (const auto& [k, v] : extra) env[k] = v;
  for (const auto& [k, v] : env) store.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken after the last push_back, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (auto& s : store) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

// Starts args[0], which must be a path since posix_spawn does not search PATH, and returns at once
// with the pid, or -1 on failure. The caller has to reap the child with Wait or waitpid.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& out, const fs::path& err, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> store;
  auto envp = Envp(env, store, unset);
  // argv needs writable char pointers and `args` is const, so the strings are copied; the copy
  // lives until the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads its standard input sees end of file at once instead of waiting on the
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files, not pipes: the child cannot block on a full pipe, and a test can read
  // what has been written so far while the child still runs.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn reports failure through its return value, not through errno.
  return rc == 0 ? pid : -1;
}

// Blocks until the child ends and folds both ways of ending into one number, as a shell does: exit
// 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int Wait(pid_t pid) {
  int st = 0;
  // A signal to this process may interrupt waitpid before the child has ended, so the call is
  // repeated.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Outcome RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  // Must outlive the run and both reads below, since it holds the output files.
  TempDir io;
  pid_t pid = Spawn(args, env, io.path() / "out", io.path() / "err");
  Outcome r;
  if (pid < 0) return r;
  r.status = Wait(pid);
  r.out = ReadText(io.path() / "out");
  r.err = ReadText(io.path() / "err");
  return r;
}

// A private copy of the plugin directory, with the executable renamed when a
// name is given (and plugin.json following). The standalone server's clean-up
// reaches only processes running this very file.
fs::path CopyPlugin(const TempDir& dir, const std::string& exe_name = "vantor-korimo-datasource") {
  fs::path dst = dir.path() / "vantor-korimo-datasource";
  fs::copy(VK_PLUGIN_DIST_DIR, dst, fs::copy_options::recursive);
  if (exe_name != "vantor-korimo-datasource") {
    fs::rename(dst / "vantor-korimo-datasource", dst / exe_name);
    // Rewrites the manifest so that it names the renamed executable; the plugin id stays as it
    // was.
    std::ofstream(dst / "plugin.json") << R"({"type":"datasource","name":"Korimo","id":"vantor-korimo-datasource","backend":true,"executable":")"
                                       << exe_name << "\"}";
  }
  return dst;
}

// pgrep -f matches the pattern against whole command lines, so another program that was given this
// path as an argument counts as well. Callers therefore ask after plugin-host itself has ended.
// Status 0 means at least one match.
bool AnyProcessRuns(const std::string& exe_path) {
  Outcome r = RunProgram({"/usr/bin/pgrep", "-f", "--", exe_path});
  return r.status == 0;
}

// ---------------------------------------------------------------- sample API

TEST(SampleApiTest, AnswersLikeTheManagementApi) {
  sampleapi::SampleApi api({.token = "t0k"});
  ASSERT_TRUE(api.ok());
  httplib::Client c("127.0.0.1", api.port());
  httplib::Headers auth = {{"Authorization", "Bearer t0k"}};

  // Besides the good paths, the table covers an unknown project, an unknown path, a missing token,
  // a wrong token, a token without the Bearer scheme, and paging parameters that are zero or
  // malformed. The cursor path without a token expects 401.
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/v1/organizations", auth, 200},
      {"/v1/projects", auth, 200},
      {"/v1/projects/aqmtqzvbxkwqhsyd/functions", auth, 200},
      {"/v1/projects/fwkzlpdtsnrgvbeo/functions", auth, 200},
      {"/v1/projects/nosuchref/functions", auth, 404},
      {"/v1/nothing", auth, 404},
      {"/v1/projects", {}, 401},
      {"/v1/projects", {{"Authorization", "Bearer wrong"}}, 401},
      {"/v1/projects", {{"Authorization", "t0k"}}, 401},
      {"/v1/audit-log/offset?offset=20&limit=5", auth, 200},
      {"/v1/audit-log/pages?page=3&per_page=10", auth, 200},
      {"/v1/audit-log/link?page=2", auth, 200},
      {"/v1/audit-log/offset?limit=0", auth, 400},
      {"/v1/audit-log/pages?page=0", auth, 400},
      {"/v1/audit-log/cursor?cursor=evt_1", auth, 400},
      {"/v1/audit-log/link?page=x", auth, 400},
      {"/v1/audit-log/cursor", {}, 401},
  };
  for (const auto& c_ : cases) {
    auto res = c.Get(c_.path.c_str(), c_.headers);
    ASSERT_TRUE(res) << c_.path;
    EXPECT_EQ(res->status, c_.status) << c_.path;
    // Errors must be JSON too: a list comes with 200, an object with a message for the other
    // statuses.
    auto doc = core::json::Parse(res->body);
    ASSERT_TRUE(doc) << c_.path << ": " << res->body;
    if (c_.status == 200) {
      EXPECT_TRUE(doc->IsArray()) << c_.path;
    } else {
      ASSERT_TRUE(doc->IsObject());
      EXPECT_NE(doc->Find("message"), nullptr);
    }
  }
  auto projects = core::json::Parse(sampleapi::ProjectsJson());
  ASSERT_TRUE(projects);
  // Each project the API lists must have a function list, so that a ref taken from one answer can
  // be used in the next request.
  for (const auto& p : projects->AsArray()) {
    EXPECT_FALSE(sampleapi::FunctionsJson(p.Find("ref")->AsString()).empty());
  }
}

// ---------------------------------------------------------------- plugin-host

TEST(HandshakeTest, ParsesTheHostFields) {
  // An empty trailing field and the newline are accepted here. The TCP form below has no host
  // before its colon, and the target fills in localhost.
  auto h = pluginhost::ParseHandshake("1|2|unix|/tmp/plugin123|grpc|\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Target(), "unix:/tmp/plugin123");
  auto t = pluginhost::ParseHandshake("1|2|tcp|:6000|grpc");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Target(), "localhost:6000");
  // The multiplex flag is the seventh field; the sixth stays empty and still has to be counted.
  auto m = pluginhost::ParseHandshake("1|2|unix|/s|grpc||true");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->multiplex);
  // In turn: no separators, too few fields, a first field other than 1, an unsupported network, an
  // empty address, and a first field that is no number.
  for (const char* bad : {"hello", "1|2|unix|/s", "2|2|unix|/s|grpc", "1|2|udp|/s|grpc", "1|2|unix||grpc",
                          "x|2|unix|/s|grpc"}) {
    EXPECT_FALSE(pluginhost::ParseHandshake(bad)) << bad;
  }
}

TEST(PluginHostTest, PluginThatFailsToStartGivesAClearMessage) {
  TempDir dir;
  // Three ways to miss the handshake: ending early, writing something else while staying alive,
  // and staying silent. The two sleeping scripts would outlast the start timeout by far, so
  // plugin-host must end the wait itself.
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"#!/bin/sh\necho oops >&2\nexit 7\n", "exited with status 7 before writing its handshake line"},
      {"#!/bin/sh\necho hello\nsleep 30\n", "not a handshake"},
      {"#!/bin/sh\nexec sleep 30\n", "wrote no handshake line"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path exe = dir.path() / ("fake" + std::to_string(++n));
    std::ofstream(exe) << c.script;
    // A file written through ofstream is not executable, so the owner's permissions are added
    // before it can be started.
    fs::permissions(exe, fs::perms::owner_all);
    Outcome r = RunProgram({VK_PLUGIN_HOST_BIN, "--plugin", exe.string(), "--start-timeout", "2", "health"});
    EXPECT_EQ(r.status, 3) << c.script << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(AnyProcessRuns(exe.string())) << "left running: " << exe;
  }
  Outcome missing = RunProgram({VK_PLUGIN_HOST_BIN, "--plugin", (dir.path() / "nope").string(), "health"});
  EXPECT_EQ(missing.status, 3);
  // Wrong usage ends with 2, apart from the 3 for a plugin that does not start; the tests below
  // see 1 when a query or health check fails.
  Outcome usage = RunProgram({VK_PLUGIN_HOST_BIN, "frobnicate"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("unknown command"), std::string::npos);
}

// Gives each test a sample API and a private plugin copy, with plugin-host started anew for each
// command. No plugin state carries over from one Host call to the next within a test.
class RealPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.ok());
    plugin_ = CopyPlugin(dir_);
  }
  // Puts the common options before `args`, which may add options of its own ahead of the command.
  // The token travels in an environment variable and the command line names just that variable.
  // After each run it also checks that plugin-host took its plugin down.
  Outcome Host(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> full = {VK_PLUGIN_HOST_BIN, "--plugin", plugin_.string(), "--api-url",
                                     api_.base_url(),    "--secure-env", "mgmt.token=VK_TEST_TOKEN"};
    full.insert(full.end(), args.begin(), args.end());
    // Set after the caller's entries were taken over, so it replaces one of the same name.
    env["VK_TEST_TOKEN"] = "secret-test-token";
    Outcome r = RunProgram(full, env);
    EXPECT_FALSE(AnyProcessRuns((plugin_ / "vantor-korimo-datasource").string())) << "plugin left running";
    return r;
  }
  TempDir dir_;
  sampleapi::SampleApi api_{{.token = "secret-test-token"}};
  fs::path plugin_;
};

TEST_F(RealPluginTest, HealthQueryResourceAndMetrics) {
  Outcome health = Host({"health"});
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  EXPECT_NE(health.out.find("health: OK"), std::string::npos) << health.out;

  Outcome orgs = Host({"query", R"({"queryType":"organizations"})"});
  EXPECT_EQ(orgs.status, 0) << orgs.out << orgs.err;
  EXPECT_NE(orgs.out.find("Acme Analytics"), std::string::npos) << orgs.out;
  EXPECT_NE(orgs.out.find("Northwind Labs"), std::string::npos) << orgs.out;

  // Queries without a refId are lettered in the order given. B lacks its ref parameter and fails,
  // yet A's rows are still printed; the single failure makes the exit status 1.
  Outcome two = Host({"query", R"({"queryType":"functions","params":{"ref":"xhcnjyoqmudrtael"}})",
                  R"({"queryType":"functions"})"});
  EXPECT_EQ(two.status, 1) << two.out << two.err;
  EXPECT_NE(two.out.find("== query A: status 200"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("ingest"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("== query B: status 500, error (downstream)"), std::string::npos) << two.out;

  Outcome json = Host({"--json", "query", R"({"queryType":"projects"})"});
  EXPECT_EQ(json.status, 0) << json.err;
  // A heading line comes before the frame. The text from the first brace to the end of that line
  // is one JSON document.
  size_t brace = json.out.find('{');
  ASSERT_NE(brace, std::string::npos) << json.out;
  auto frame = core::json::Parse(json.out.substr(brace, json.out.find('\n', brace) - brace));
  ASSERT_TRUE(frame) << json.out;
  EXPECT_NE(frame->Find("schema"), nullptr);

  Outcome ping = Host({"resource", "GET", "/ping"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_NE(ping.out.find("status: 200"), std::string::npos) << ping.out;
  EXPECT_NE(ping.out.find("pong from Korimo"), std::string::npos) << ping.out;

  Outcome metrics = Host({"metrics"});
  EXPECT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_NE(metrics.out.find("process_start_time_seconds"), std::string::npos);

  // The token must not show up in what any of these six runs printed, on either stream.
  for (const Outcome* r : {&health, &orgs, &two, &json, &ping, &metrics}) {
    EXPECT_EQ(r->out.find("secret-test-token"), std::string::npos);
    EXPECT_EQ(r->err.find("secret-test-token"), std::string::npos);
  }
}

TEST_F(RealPluginTest, WrongTokenFailsTheHealthCheck) {
  // Calls RunProgram directly, because Host always supplies the right token.
  Outcome r = RunProgram({VK_PLUGIN_HOST_BIN, "--plugin", plugin_.string(), "--api-url", api_.base_url(),
                      "--secure", "mgmt.token=wrong", "health"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("health: ERROR"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("401"), std::string::npos) << r.out;
}

TEST_F(RealPluginTest, ArrowFilesAreWritten) {
  TempDir out;
  Outcome r = Host({"--arrow-dir", out.path().string(), "query", R"({"refId":"P","queryType":"projects"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file is named after the query's refId and the frame's number, hence P-1.
  std::string file = ReadText(out.path() / "P-1.arrow");
  // The Arrow file format starts and ends with the six bytes ARROW1, so a real file is longer than
  // 12 bytes.
  ASSERT_GT(file.size(), 12u);
  EXPECT_EQ(file.substr(0, 6), "ARROW1");
}

TEST_F(RealPluginTest, ExampleSpecFromFile) {
  // The example spec names the sample API on port 8089; point it at ours.
  std::string spec = ReadText(fs::path(VK_SOURCE_ROOT_DIR) / "examples/specs/korimo-extended.json");
  size_t at = spec.find("http://127.0.0.1:8089");
  // Stops the test when the address is gone from the example, since std::string::replace would
  // throw on npos.
  ASSERT_NE(at, std::string::npos);
  spec.replace(at, std::string("http://127.0.0.1:8089").size(), api_.base_url());
  fs::path file = dir_.path() / "spec.json";
  std::ofstream(file) << spec;

  // One known and one unknown project in a single run: the first shows typed columns, the second
  // the error path, and the exit status is 1 because of the second.
  Outcome q = Host({"--spec", file.string(), "query", R"({"queryType":"functions","params":{"ref":"aqmtqzvbxkwqhsyd"}})",
                    R"({"queryType":"functions","params":{"ref":"nope"}})"});
  EXPECT_EQ(q.status, 1) << q.out << q.err;
  EXPECT_NE(q.out.find("*time.Time"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("2023-05-02T11:45:09Z"), std::string::npos) << q.out;
  // The spec's error handler reports the API's own message.
  EXPECT_NE(q.out.find("== query B: status 500, error (downstream): Project not found"), std::string::npos) << q.out;

  Outcome options = Host({"--spec", file.string(), "resource", "POST", "/options/mgmt/functions/ref", R"({"params":{}})"});
  EXPECT_EQ(options.status, 0) << options.err;
  // Skips what plugin-host prints ahead of the list.
  auto list = core::json::Parse(options.out.substr(options.out.find('[')));
  ASSERT_TRUE(list && list->IsArray()) << options.out;
  ASSERT_EQ(list->AsArray().size(), 3u);
  const core::json::Value& first = list->AsArray()[0];
  EXPECT_EQ(first.Find("value")->AsString(), "aqmtqzvbxkwqhsyd");
  EXPECT_EQ(first.Find("label")->AsString(), "billing-prod");
  EXPECT_EQ(first.Find("description")->AsString(), "eu-west-1");

  // A spec without services must be refused with both the file's name and the reason. The two
  // streams are joined because the check does not care which one carries the message.
  std::ofstream(dir_.path() / "broken.json") << R"({"services":[]})";
  Outcome broken = Host({"--spec", (dir_.path() / "broken.json").string(), "health"});
  EXPECT_NE(broken.status, 0);
  EXPECT_NE((broken.out + broken.err).find("broken.json"), std::string::npos) << broken.out << broken.err;
  EXPECT_NE((broken.out + broken.err).find("no services defined in the plugin"), std::string::npos)
      << broken.out << broken.err;
}

// ---------------------------------------------------------------- paginated queries

// The frames of a plugin-host --json query run, by query: the JSON line that
// follows each "== query X: ..." line.
std::map<std::string, core::json::Value> JsonFrames(const std::string& out) {
  // In "== query A: status 200" the name starts at offset 9 and the colon is at 10, so substr(9,
  // 1) gives "A".
  std::map<std::string, core::json::Value> frames;
  std::istringstream lines(out);
  std::string line, ref;
  while (std::getline(lines, line)) {
    if (line.rfind("== query ", 0) == 0) {
      ref = line.substr(9, line.find(':') - 9);
    } else if (!ref.empty() && !line.empty() && line[0] == '{') {
      auto v = core::json::Parse(line);
      if (v) frames.emplace(ref, std::move(*v));
      // Forgets the name after the first JSON line, so further frames of the same query are
      // skipped until the next heading.
      ref.clear();
    }
  }
  return frames;
}

// The values of field `name` of a frame in JSON form, as text.
std::vector<std::string> JsonColumn(const core::json::Value& frame, const std::string& name) {
  // Frames are stored by column: fields[i] describes the list values[i]. Strings are taken as they
  // are and other values as their JSON text, so the number 1 becomes "1". A missing schema, data
  // part or field gives an empty list.
  std::vector<std::string> out;
  const auto* fields = frame.Find("schema") ? frame.Find("schema")->Find("fields") : nullptr;
  const auto* values = frame.Find("data") ? frame.Find("data")->Find("values") : nullptr;
  if (!fields || !values) return out;
  for (size_t i = 0; i < fields->AsArray().size(); ++i) {
    if (fields->AsArray()[i].Find("name")->AsString() != name) continue;
    for (const auto& v : values->AsArray()[i].AsArray()) out.push_back(v.IsString() ? v.AsString() : core::json::Write(v));
  }
  return out;
}

// The pointer leads into `frame` and is valid as long as the frame is. It is null when the schema,
// its meta part or the key is missing.
const core::json::Value* JsonMeta(const core::json::Value& frame, const std::string& key) {
  const auto* schema = frame.Find("schema");
  const auto* meta = schema ? schema->Find("meta") : nullptr;
  return meta ? meta->Find(key) : nullptr;
}

double JsonPagesFetched(const core::json::Value& frame) {
  const auto* stats = JsonMeta(frame, "stats");
  // -1 stands for no such stat, which no real page count can equal.
  if (!stats) return -1;
  for (const auto& s : stats->AsArray()) {
    if (s.Find("displayName") && s.Find("displayName")->AsString() == "pages fetched") return s.Find("value")->AsDouble();
  }
  return -1;
}

std::vector<std::string> JsonNotices(const core::json::Value& frame) {
  std::vector<std::string> out;
  if (const auto* notices = JsonMeta(frame, "notices")) {
    for (const auto& n : notices->AsArray()) out.push_back(n.Find("text")->AsString());
  }
  return out;
}

std::vector<std::string> AuditIds(int first, int last) {
  std::vector<std::string> out;
  // Pads to three digits, so 7 becomes evt_007. Both ends of the range are included.
  for (int i = first; i <= last; ++i) out.push_back(core::Sprintf("evt_%03d", static_cast<int64_t>(i)));
  return out;
}

// The object member at `path` inside `doc` (which must hold it).
core::json::Object& Member(core::json::Value& doc, std::initializer_list<std::string_view> path) {
  core::json::Value* v = &doc;
  // Walks down one key at a time and returns a reference into `doc`, so a change through it alters
  // the document itself. A key that does not exist would dereference null.
  for (std::string_view key : path) v = v->AsObject().FindMutable(key);
  return v->AsObject();
}

// The paged example spec, pointed at `url`, with `edit` applied to its document.
fs::path PagedSpec(const TempDir& dir, const std::string& url,
                   const std::function<void(core::json::Value&)>& edit = {}) {
  auto doc = core::json::Parse(ReadText(fs::path(VK_SOURCE_ROOT_DIR) / "examples/specs/korimo-paged.json"));
  EXPECT_TRUE(doc) << "examples/specs/korimo-paged.json";
  // The function returns a value, so gtest's ASSERT macros cannot be used here; an empty path is
  // returned after the recorded failure.
  if (!doc) return {};
  Member(*doc, {"$defs", "servers", "mgmt"}).Set("url", url);
  // Runs after the URL is set, so an edit sees the final document and may override it.
  if (edit) edit(*doc);
  // The name is fixed: a second call with the same directory overwrites the first spec.
  fs::path file = dir.path() / "paged.json";
  std::ofstream(file) << core::json::Write(*doc);
  return file;
}

TEST_F(RealPluginTest, PagedExampleSpecCollectsEveryPageOfEachType) {
  fs::path spec = PagedSpec(dir_, api_.base_url());
  Outcome q = Host({"--spec", spec.string(), "--json", "query", R"({"queryType":"audit_offset"})",
                    R"({"queryType":"audit_pages"})", R"({"queryType":"audit_cursor"})",
                    R"({"queryType":"audit_link"})"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  auto frames = JsonFrames(q.out);
  // The sample list has 23 events. Pages of 10 give 10 + 10 + 3, so three requests; the cursor
  // endpoint hands out 5 at a time, so 4 full pages and a last one of 3 make five.
  const struct {
    std::string ref;
    double pages;
    std::string first_request;
  } cases[] = {
      {"A", 3, "/v1/audit-log/offset?limit=10&offset=0"},
      {"B", 3, "/v1/audit-log/pages?page=1&per_page=10"},
      {"C", 5, "/v1/audit-log/cursor"},
      {"D", 3, "/v1/audit-log/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    ASSERT_TRUE(frames.count(c.ref)) << q.out;
    const core::json::Value& f = frames.at(c.ref);
    // Comparing the whole list catches lost, repeated and reordered rows at page borders alike.
    EXPECT_EQ(JsonColumn(f, "id"), AuditIds(1, 23));
    EXPECT_EQ(JsonColumn(f, "time").front(), "1717401600000");  // typed as time: epoch milliseconds
    EXPECT_EQ(JsonPagesFetched(f), c.pages);
    // The walk reached its natural end, so there must be no truncation notice.
    EXPECT_TRUE(JsonNotices(f).empty());
    const auto* executed = JsonMeta(f, "executedQueryString");
    ASSERT_NE(executed, nullptr);
    // A completed walk reports the URL of its first request, not of its last.
    EXPECT_EQ(executed->AsString(), api_.base_url() + c.first_request);
  }

  // The editors see the member as the spec writes it.
  Outcome def = Host({"--spec", spec.string(), "resource", "GET", "/spec/query/audit_cursor"});
  EXPECT_EQ(def.status, 0) << def.err;
  // The definition follows other output, so parsing starts at the first brace.
  auto body = core::json::Parse(def.out.substr(def.out.find('{')));
  ASSERT_TRUE(body) << def.out;
  ASSERT_NE(body->Find("pagination"), nullptr) << def.out;
  EXPECT_EQ(core::json::Write(*body->Find("pagination")),
            R"({"type":"cursor","cursorSelector":"next_cursor","cursorParam":"cursor","in":"query","maxPages":20})");
}

TEST_F(RealPluginTest, MaxPagesTruncatesThePagedListWithANotice) {
  // Limits below the 3 and 5 pages a full walk takes, so both walks are cut short: 2 pages of 10
  // give 20 rows, 3 pages of 5 give 15.
  fs::path spec = PagedSpec(dir_, api_.base_url(), [](core::json::Value& doc) {
    Member(doc, {"$defs", "queries", "audit_offset", "pagination"}).Set("maxPages", 2);
    Member(doc, {"$defs", "queries", "audit_cursor", "pagination"}).Set("maxPages", 3);
  });
  Outcome q = Host({"--spec", spec.string(), "--json", "query", R"({"queryType":"audit_offset"})",
                    R"({"queryType":"audit_cursor"})"});
  // A truncated list still counts as success; the notice is what tells the user.
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  auto frames = JsonFrames(q.out);
  ASSERT_EQ(frames.size(), 2u) << q.out;
  EXPECT_EQ(JsonColumn(frames.at("A"), "id"), AuditIds(1, 20));
  EXPECT_EQ(JsonNotices(frames.at("A")), std::vector<std::string>{"results truncated after 2 pages"});
  EXPECT_EQ(JsonPagesFetched(frames.at("A")), 2);
  EXPECT_EQ(JsonColumn(frames.at("B"), "id"), AuditIds(1, 15));
  EXPECT_EQ(JsonNotices(frames.at("B")), std::vector<std::string>{"results truncated after 3 pages"});

  // The table form shows the stat and the notice too.
  Outcome table = Host({"--spec", spec.string(), "query", R"({"queryType":"audit_offset"})"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("frame (refId A): 5 fields, 20 rows\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nstat: pages fetched = 2\nnotice (warning): results truncated after 2 pages\n"),
            std::string::npos)
      << table.out;

  // A maxPages out of range stops the spec from loading.
  fs::path bad = PagedSpec(dir_, api_.base_url(), [](core::json::Value& doc) {
    Member(doc, {"$defs", "queries", "audit_link", "pagination"}).Set("maxPages", 5000);
  });
  Outcome refused = Host({"--spec", bad.string(), "query", R"({"queryType":"audit_link"})"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("pagination of query audit_link: maxPages 5000 is not between 1 and 1000"),
            std::string::npos)
      << refused.out << refused.err;
}

// A loopback API whose pages go wrong in the ways a walk must survive.
class FaultyPagesApi {
 public:
  // Registers the handlers, binds a free port, and returns once the server thread is listening, so
  // Url() can be used straight away. The handlers run on the server's threads and share the
  // counters and page lists with the test.
  FaultyPagesApi() {
    auto json = [](httplib::Response& res, const std::string& body, int status = 200) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    auto page_of = [](const httplib::Request& req) {
      // The first request may come without a page parameter, which counts as page 1.
      return req.has_param("page") ? std::atoi(req.get_param_value("page").c_str()) : 1;
    };
    // Every answer names the same next cursor.
    server_.Get("/repeat", [this, json](const httplib::Request&, httplib::Response& res) {
      // The row carries the request's number, so the rows 0 and 1 show that exactly two answers
      // were used.
      int n = repeat_++;
      json(res, R"({"items":[{"n":)" + std::to_string(n) + R"(}],"next":"same"})");
    });
    // The next page lives on another host name.
    server_.Get("/away", [this, json](const httplib::Request& req, httplib::Response& res) {
      ++away_;
      // localhost leads back to this same server, so a walk that followed the link would raise
      // away_ to 2 and bring in the row 99. port_ is read when a request arrives, by which time it
      // has been set.
      res.set_header("Link", "<http://localhost:" + std::to_string(port_) + "/away?page=2>; rel=\"next\"");
      json(res, req.has_param("page") ? R"([{"n":99}])" : R"([{"n":0},{"n":1}])");
    });
    // The second of three pages fails.
    server_.Get("/middle", [this, json, page_of](const httplib::Request& req, httplib::Response& res) {
      int page = page_of(req);
      middle_pages_.push_back(page);
      // Page 3 would answer normally, so a walk that skipped the failure would be seen in
      // middle_pages_.
      if (page == 2) return json(res, R"({"message":"upstream exploded"})", 500);
      json(res, page == 1 ? R"([{"n":0},{"n":1}])" : R"([{"n":4}])");
    });
    // The second page is answered only when the test ends (10 s at most).
    server_.Get("/slow", [this, json, page_of](const httplib::Request& req, httplib::Response& res) {
      int page = page_of(req);
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Recorded before the wait, so the test can see that page 2 was requested although it has
        // not been answered.
        slow_pages_.push_back(page);
        // wait_for gives up the mutex while it waits, so SlowPages() is not blocked. The predicate
        // guards against spurious wakeups and against a release that came before the wait.
        if (page == 2) released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
      }
      json(res, R"([{"n":0},{"n":1}])");
    });
    // Binding happens here and listening in the thread, so the port is known before the first
    // request can arrive.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The order matters: a handler held on page 2 is released first, or ending the server could take
  // up to the ten seconds of its wait. The thread must be joined before the members it uses go
  // away.
  ~FaultyPagesApi() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<int> SlowPages() {
    std::lock_guard<std::mutex> lock(mu_);
    return slow_pages_;
  }

  // Atomic because handlers on server threads change them while the test thread may read them.
  std::atomic<int> repeat_{0}, away_{0};
  std::vector<int> middle_pages_;  // read after the plugin stopped

 private:
  // Guards release_ and slow_pages_.
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<int> slow_pages_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

fs::path FaultySpec(const TempDir& dir, const std::string& url) {
  // With a page size of 2, a page of two rows counts as full and the walk asks for the next one.
  const std::string page = R"({"type":"page","pageParam":"page","pageSize":2})";
  // Each query has a fault of its own: repeat walks by cursor, away by link header, middle and
  // slow by page number. None sets maxPages, so the walks have to end for other reasons.
  std::string doc = R"({"name":"Faulty","services":["f"],"$defs":{"services":{"f":{"type":"rest","servers":["s"],)"
                    R"("queries":["repeat","away","middle","slow"]}},"servers":{"s":{"url":")" + url + R"("}},"queries":{)"
                    R"("repeat":{"path":"/repeat","parsingOptions":{"rootSelector":"items"},)"
                    R"("pagination":{"type":"cursor","cursorSelector":"next","cursorParam":"c"}},)"
                    R"("away":{"path":"/away","pagination":{"type":"link"}},)"
                    R"("middle":{"path":"/middle","pagination":)" + page + "},"
                    R"("slow":{"path":"/slow","pagination":)" + page + "}}}}";
  fs::path file = dir.path() / "faulty.json";
  std::ofstream(file) << doc;
  return file;
}

TEST_F(RealPluginTest, PagedWalksEndAtARepeatedCursorAForeignLinkAndAFailingPage) {
  FaultyPagesApi faulty;
  fs::path spec = FaultySpec(dir_, faulty.Url());
  // The three queries become A, B and C. The failure of C alone makes the exit status 1.
  Outcome q = Host({"--spec", spec.string(), "--json", "query", R"({"queryType":"repeat"})",
                    R"({"queryType":"away"})", R"({"queryType":"middle"})"});
  EXPECT_EQ(q.status, 1) << q.out << q.err;
  auto frames = JsonFrames(q.out);

  // The cursor came back unchanged: two pages, no third request.
  EXPECT_EQ(faulty.repeat_, 2);
  ASSERT_TRUE(frames.count("A")) << q.out;
  EXPECT_EQ(JsonColumn(frames.at("A"), "n"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(JsonPagesFetched(frames.at("A")), 2);

  // The next link names another host: not followed, and the user is told.
  EXPECT_EQ(faulty.away_, 1);
  ASSERT_TRUE(frames.count("B")) << q.out;
  EXPECT_EQ(JsonColumn(frames.at("B"), "n"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(JsonNotices(frames.at("B")), std::vector<std::string>{"next page not followed: link to another origin"});

  // The failing second page fails the query; page 1's rows are not passed off as the answer.
  EXPECT_EQ(faulty.middle_pages_, (std::vector<int>{1, 2}));
  EXPECT_NE(q.out.find("== query C: status 500, error (downstream): "
                       "error for query middle with status 500 Internal Server Error from server"),
            std::string::npos)
      << q.out;
  // The failed query still has a frame. It holds no rows but names the URL of the page that
  // failed, unlike a completed walk, which names its first request.
  ASSERT_TRUE(frames.count("C")) << q.out;
  EXPECT_TRUE(JsonColumn(frames.at("C"), "n").empty());
  ASSERT_NE(JsonMeta(frames.at("C"), "executedQueryString"), nullptr);
  EXPECT_EQ(JsonMeta(frames.at("C"), "executedQueryString")->AsString(), faulty.Url() + "/middle?page=2");
}

TEST_F(RealPluginTest, TheCallsDeadlineEndsAPagedWalk) {
  FaultyPagesApi faulty;
  fs::path spec = FaultySpec(dir_, faulty.Url());
  // The call's limit is well below the ten seconds for which the server holds page 2, so the
  // deadline is what ends the walk.
  Outcome q = Host({"--spec", spec.string(), "--timeout", "3", "query", R"({"queryType":"slow"})"});
  EXPECT_EQ(q.status, 1) << q.out << q.err;
  // Either the host's deadline passes first, or the plugin's request to the
  // API ends at the same deadline a moment earlier and the query fails with it.
  const std::string all = q.out + q.err;
  EXPECT_TRUE(all.find("DeadlineExceeded") != std::string::npos ||
              all.find("context deadline exceeded") != std::string::npos)
      << all;
  // The second page is still pending when the deadline passes: the walk gives
  // it up and the handler returns, so the plugin stops when asked. A walk that
  // waited for the page would hold the plugin past the host's grace period.
  EXPECT_NE(q.err.find("Plugin Request Completed"), std::string::npos) << q.err;
  EXPECT_EQ(q.err.find("did not stop after Shutdown"), std::string::npos) << q.err;
  // Page 2 was really requested, so the deadline struck in the middle of the walk and not before
  // it.
  EXPECT_EQ(faulty.SlowPages(), (std::vector<int>{1, 2}));
}

// ---------------------------------------------------------------- information and standalone modes

TEST(InfoModeTest, BuildInfoAndVersion) {
  std::string exe = std::string(VK_PLUGIN_DIST_DIR) + "/vantor-korimo-datasource";
  Outcome info = RunProgram({exe, "-buildinfo"});
  EXPECT_EQ(info.status, 0) << info.err;
  auto doc = core::json::Parse(info.out);
  ASSERT_TRUE(doc) << info.out;
  ASSERT_TRUE(doc->IsObject());
  // A list of permitted keys: some may be absent, but an unknown one fails. pluginID and version
  // are read below and must be present.
  for (const auto& [k, v] : doc->AsObject()) {
    EXPECT_TRUE(k == "time" || k == "pluginID" || k == "version" || k == "repo" || k == "branch" ||
                k == "hash" || k == "build" || k == "pr")
        << k;
  }
  EXPECT_EQ(doc->Find("pluginID")->AsString(), "vantor-korimo-datasource");
  // Information mode prints its answer and ends, without announcing itself to a host.
  EXPECT_EQ(info.out.find("handshake"), std::string::npos);

  Outcome version = RunProgram({exe, "-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, doc->Find("version")->AsString() + "\n");
}

TEST(StandaloneTest, ServerRecordsItsAddressAndAHostStartFindsIt) {
  TempDir dir;
  // The process id keeps the name distinct between test programs that run at the same time.
  const std::string name = "korimo-standalone-" + std::to_string(getpid());
  fs::path plugin = CopyPlugin(dir, name);
  const std::string exe = (plugin / name).string();
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::map<std::string, std::string> env = {{"VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE", ":" + port}};

  pid_t server = Spawn({exe, "-standalone"}, env, dir.path() / "server.out", dir.path() / "server.err");
  ASSERT_GT(server, 0);
  // The files come first; then the server ends other copies of itself, so a
  // copy started before that would be killed. Wait until it serves.
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir.path() / "server.err").find("Standalone plugin server") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadText(dir.path() / "server.err");
  // The file must hold the address exactly, with no newline after it; the same goes for the pid
  // below.
  EXPECT_EQ(ReadText(plugin / "standalone.txt"), ":" + port);
  EXPECT_EQ(ReadText(plugin / "pid.txt"), std::to_string(server));
  // Mode 0600: the owner may read and write, nobody else has access.
  EXPECT_EQ(fs::status(plugin / "pid.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A start by the host becomes the dummy locator: its handshake points at the server.
  {
    TempDir io;
    // The address variable is removed from the environment, so the locator has to learn the
    // address from the files the server left.
    pid_t locator = Spawn({exe}, {{"vantor_plugin_type", "datasource"}}, io.path() / "out", io.path() / "err",
                          {"VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE"});
    ASSERT_GT(locator, 0);
    // Waits for the newline, so that a half-written line is not compared.
    EXPECT_TRUE(WaitFor([&] { return ReadText(io.path() / "out").find('\n') != std::string::npos; },
                        std::chrono::seconds(10)));
    // An exact match: the locator's first status line comes ten seconds later and is not expected
    // yet.
    EXPECT_EQ(ReadText(io.path() / "out"), "1|2|tcp|:" + port + "|grpc\n");
    kill(locator, SIGKILL);
    Wait(locator);
  }

  // plugin-host reaches the server both through the locator and by attaching.
  sampleapi::SampleApi api({.token = "t"});
  // The first route starts the copied executable, which answers as a locator; the second connects
  // to the port directly. Both must reach the one running server.
  for (std::vector<std::string> how : {std::vector<std::string>{"--plugin", plugin.string()},
                                       std::vector<std::string>{"--attach", ":" + port}}) {
    std::vector<std::string> args = {VK_PLUGIN_HOST_BIN};
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.end(), {"resource", "GET", "/ping"});
    Outcome r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << how[0] << ": " << r.err << "\nserver: " << ReadText(dir.path() / "server.err");
    EXPECT_NE(r.out.find("pong from Korimo"), std::string::npos) << r.out;
  }

  // An interrupt stops the server and removes both files.
  kill(server, SIGINT);
  // Status 0 shows that the server handled the signal itself; had SIGINT killed it, Wait would
  // give 128 + 2 = 130.
  EXPECT_EQ(Wait(server), 0) << ReadText(dir.path() / "server.err");
  EXPECT_FALSE(fs::exists(plugin / "standalone.txt"));
  EXPECT_FALSE(fs::exists(plugin / "pid.txt"));
}

TEST(StandaloneTest, LocatorWritesAStatusLineEveryTenSeconds) {
  TempDir dir;
  const std::string name = "korimo-locator-" + std::to_string(getpid());
  fs::path plugin = CopyPlugin(dir, name);
  const std::string exe = (plugin / name).string();
  const std::string port = std::to_string(FreeLoopbackPort());
  pid_t server = Spawn({exe, "-standalone"}, {{"VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE", ":" + port}},
                       dir.path() / "server.out", dir.path() / "server.err");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir.path() / "server.err").find("Standalone plugin server") != std::string::npos; },
                      std::chrono::seconds(20)));
  pid_t locator = Spawn({exe}, {{"vantor_plugin_type", "datasource"}}, dir.path() / "loc.out", dir.path() / "loc.err",
                        {"VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE"});
  ASSERT_GT(locator, 0);
  const std::string handshake = "1|2|tcp|:" + port + "|grpc\n";
  // Output longer than the handshake means a status line has begun. The limit of twenty seconds
  // leaves room for one ten-second period and a slow start.
  EXPECT_TRUE(WaitFor([&] { return ReadText(dir.path() / "loc.out").size() > handshake.size(); }, std::chrono::seconds(20)));
  std::string out = ReadText(dir.path() / "loc.out");
  ASSERT_EQ(out.substr(0, handshake.size()), handshake);
  // "[2024-05-06 07:08:09] using address: :PORT"
  std::string status = out.substr(handshake.size());
  // The bracketed time fills offsets 0 to 20: the bracket at 0, the year from 1 to 4, a dash at 5,
  // the blank at 11 and the closing bracket at 20. The length check makes these offsets valid to
  // read.
  ASSERT_GE(status.size(), 22u) << status;
  EXPECT_EQ(status[0], '[');
  EXPECT_EQ(status[5], '-');
  EXPECT_EQ(status[11], ' ');
  EXPECT_EQ(status.substr(20, status.find('\n') - 20), "] using address: :" + port) << status;
  kill(locator, SIGKILL);
  Wait(locator);
  kill(server, SIGTERM);
  EXPECT_EQ(Wait(server), 0);
}

TEST(StandaloneTest, WithoutAnAddressAFreePortIsChosenAndTerminateCleansUp) {
  TempDir dir;
  const std::string name = "korimo-freeport-" + std::to_string(getpid());
  fs::path plugin = CopyPlugin(dir, name);
  // Takes the address variable out of the inherited environment, so the server has to pick a port
  // itself.
  pid_t server = Spawn({(plugin / name).string(), "-standalone"}, {}, dir.path() / "out", dir.path() / "err",
                       {"VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE"});
  ASSERT_GT(server, 0);
  // standalone.txt is read as soon as pid.txt exists, so this relies on the address having been
  // written first.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(plugin / "pid.txt"); }, std::chrono::seconds(20)))
      << ReadText(dir.path() / "err");
  std::string address = ReadText(plugin / "standalone.txt");
  ASSERT_GE(address.size(), 2u);
  EXPECT_EQ(address[0], ':');
  // After the colon there are just digits, so the text can be passed to --attach unchanged.
  EXPECT_EQ(address.find_first_not_of("0123456789", 1), std::string::npos) << address;
  Outcome r = RunProgram({VK_PLUGIN_HOST_BIN, "--attach", address, "resource", "GET", "/ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  kill(server, SIGTERM);
  EXPECT_EQ(Wait(server), 0);
  EXPECT_FALSE(fs::exists(plugin / "standalone.txt"));
  EXPECT_FALSE(fs::exists(plugin / "pid.txt"));
}

// The exit status of `pid`, or nullopt when it is still running after `limit`.
std::optional<int> WaitUpTo(pid_t pid, std::chrono::milliseconds limit) {
  int st = 0;
  pid_t r = 0;
  // waitpid with WNOHANG gives 0 while the child runs, the pid once it has ended, and -1 on error.
  // An error ends the polling too, but the comparison with `pid` turns it into nullopt. A reported
  // child has been reaped and cannot be waited for again.
  if (!WaitFor([&] { return (r = waitpid(pid, &st, WNOHANG)) != 0; }, limit) || r != pid) return std::nullopt;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(StandaloneTest, CleanUpKillsRunningCopiesOfTheSameFileOnly) {
  TempDir dir, elsewhere;
  const std::string name = "korimo-cleanup-" + std::to_string(getpid());
  fs::path plugin = CopyPlugin(dir, name);
  const fs::path exe = plugin / name;
  // Starts the copies as a host would, with their sockets inside the temporary directory.
  const std::map<std::string, std::string> plugin_mode = {{"vantor_plugin_type", "datasource"},
                                                          {"PLUGIN_UNIX_SOCKET_DIR", dir.path().string()}};
  // The same file, started by its own path and through a hard link of another name.
  fs::create_hard_link(exe, dir.path() / "linked-copy");
  pid_t same = Spawn({exe.string()}, plugin_mode, dir.path() / "same.out", dir.path() / "same.err");
  pid_t linked = Spawn({(dir.path() / "linked-copy").string()}, plugin_mode, dir.path() / "linked.out",
                       dir.path() / "linked.err");
  // Another program of the same name in another folder.
  fs::copy_file("/bin/sleep", elsewhere.path() / name);
  pid_t stranger = Spawn({(elsewhere.path() / name).string(), "600"}, {}, elsewhere.path() / "out",
                         elsewhere.path() / "err");
  ASSERT_GT(same, 0);
  ASSERT_GT(linked, 0);
  ASSERT_GT(stranger, 0);
  // Ends whatever still runs when the test leaves, also after a failed ASSERT. A pid that was
  // already reaped gives -1 instead of 0 and is not signalled, which matters because the system
  // may have given that number to another process.
  struct Reap {
    std::vector<pid_t> pids;
    ~Reap() {
      for (pid_t p : pids) {
        if (waitpid(p, nullptr, WNOHANG) == 0) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
        }
      }
    }
  } reap{{same, linked, stranger}};
  // The first output line is the handshake, so both copies are fully up before the server starts
  // looking for them.
  for (const char* out : {"same.out", "linked.out"}) {
    ASSERT_TRUE(WaitFor([&] { return ReadText(dir.path() / out).find('\n') != std::string::npos; },
                        std::chrono::seconds(20)))
        << out;
  }

  const std::string port = std::to_string(FreeLoopbackPort());
  pid_t server = Spawn({exe.string(), "-standalone"}, {{"VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE", ":" + port}},
                       dir.path() / "server.out", dir.path() / "server.err");
  ASSERT_GT(server, 0);
  // Added as soon as it exists, so the server is also ended when a later check fails.
  reap.pids.push_back(server);
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir.path() / "server.err").find("Standalone plugin server") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadText(dir.path() / "server.err");
  // 128 + 9 = 137: the copy was killed and did not stop by itself. The call also reaps it, so Reap
  // leaves it alone.
  EXPECT_EQ(WaitUpTo(same, std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_EQ(WaitUpTo(linked, std::chrono::seconds(10)), 128 + SIGKILL);
  // A result of 0 means the child is still running.
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "a program that only shares the name was killed";
  const std::string log = ReadText(dir.path() / "server.err");
  EXPECT_NE(log.find("Killing process: " + std::to_string(same)), std::string::npos) << log;
  // The server runs from the same file as the copies and must leave itself out.
  EXPECT_EQ(log.find("Killing process: " + std::to_string(server)), std::string::npos) << log;

  kill(server, SIGTERM);
  EXPECT_EQ(WaitUpTo(server, std::chrono::seconds(10)), 0) << ReadText(dir.path() / "server.err");
  // Asked again after the server has ended, since stopping must not touch the stranger either.
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0);
}

TEST(StandaloneTest, StaleAddressFileWithoutPidServesNormally) {
  TempDir dir;
  fs::path plugin = CopyPlugin(dir);
  // An address file without pid.txt, naming port 1. The health check can succeed only if the
  // plugin disregards that address and serves by itself.
  std::ofstream(plugin / "standalone.txt") << ":1\n";
  sampleapi::SampleApi api({.token = "t"});
  Outcome r = RunProgram({VK_PLUGIN_HOST_BIN, "--plugin", plugin.string(), "--api-url", api.base_url(), "--secure",
                      "mgmt.token=t", "--log", "raw", "health"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The plugin says in its log why it did not act as a locator; that line is looked for on
  // plugin-host's standard error.
  EXPECT_NE(r.err.find("standalone server is not running"), std::string::npos) << r.err;
}

}  // namespace
