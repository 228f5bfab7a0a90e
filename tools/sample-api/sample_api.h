// A small HTTP server that answers like the Korimo management API, with fixture
// data: GET /v1/organizations, /v1/projects and /v1/projects/{ref}/functions,
// and the audit log, a list answered in pages, four ways:
//   /v1/audit-log/offset?offset=N&limit=M     a JSON array (limit 1..100, default 10)
//   /v1/audit-log/pages?page=P&per_page=M     a JSON array (pages from 1, default size 10)
//   /v1/audit-log/cursor?cursor=C             {"data":[5 events],"next_cursor":"..."|null}
//   /v1/audit-log/link?page=P                 a JSON array of 8 events and a Link header
//                                             with rel="next" (relative), "first", "last"
// Every request needs "Authorization: Bearer <token>"; a missing or wrong token
// gets 401, an unknown project ref or path 404, as the real API answers them.
// Used by `make demo`, by the tests of the real binary and by spec authors.
#pragma once

#include <memory>
#include <string>

namespace sampleapi {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port, see SampleApi::port()
  std::string token = "demo-token";
};

// Runs the server on a thread of its own from construction until destruction
// (or Stop). Safe to call Stop from any thread.
class SampleApi {
 public:
  explicit SampleApi(Options opts);
  ~SampleApi();
  SampleApi(const SampleApi&) = delete;
  SampleApi& operator=(const SampleApi&) = delete;

  // False when the listener could not be opened.
  bool ok() const;
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  void Stop();
  // Blocks until the server stops.
  void Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The fixture documents, as the API returns them.
std::string OrganizationsJson();
std::string ProjectsJson();
// Empty when no project has this ref.
std::string FunctionsJson(const std::string& ref);
// The whole audit log (23 events, ids evt_001 to evt_023, oldest first).
std::string AuditLogJson();

}  // namespace sampleapi
