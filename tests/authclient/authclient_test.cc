/*
 * Exercises the OAuth2 client factory end to end against loopback HTTP servers. A client built by
 * `New` is sent to a data path. It first obtains a token from the token URL, then repeats the data
 * request's way to the API with that token, and the API echoes the Authorization header back as
 * the body. Tests therefore read the outcome from the response text and count token fetches from
 * the server's recorded requests. The later tests hold a token endpoint open on purpose, to check
 * who waits for a shared fetch, who gives up and when.
 */
#include "authclient/authclient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/json.h"
#include "httpclient/recording_server.h"
#include "support/stall_server.h"

namespace authclient {
namespace {

using testing_support::RecordedRequest;
using testing_support::RecordingServer;

// A token endpoint and an API on one loopback server: "/token" hands out
// tokens "at1", "at2", ...; every other path echoes the Authorization header.
struct OAuthOptions {
  // When set, a token request carrying an Authorization header gets a 401, so credentials are
  // accepted just from the form body.
  bool refuse_basic = false;
  // Lifetime in seconds reported with the token. 0 leaves `expires_in` out of the answer
  // altogether, which is how a token without expiry is simulated.
  int expires_in = 3600;
  std::string token_type = "bearer";
  // Pause before a token request is answered, refused ones included. It keeps a fetch open long
  // enough for other requests, or a deadline, to arrive meanwhile.
  int token_delay_ms = 0;
};

class OAuthServer {
 public:
  using Options = OAuthOptions;
  // The handler keeps `this` and reads the options and the counter on the server's threads, so the
  // options are set once here and not changed afterwards.
  explicit OAuthServer(Options opts = {}) : opts_(std::move(opts)) {
    server_.SetHandler([this](const RecordedRequest& r, httplib::Response& res) {
      if (r.path != "/token") {
        res.status = 200;
        res.set_content(r.Header("Authorization"), "text/plain");
        return;
      }
      if (opts_.token_delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(opts_.token_delay_ms));
      }
      // Checked before the counter moves, so a refused attempt uses up no token number: after one
      // refusal the retry still receives "at1".
      if (opts_.refuse_basic && r.HasHeader("Authorization")) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      core::json::Object body;
      // The atomic pre-increment gives concurrent token requests distinct numbers. A second number
      // in an echoed header thus proves that a second fetch took place.
      body.Set("access_token", "at" + std::to_string(++issued_));
      body.Set("token_type", opts_.token_type);
      if (opts_.expires_in != 0) body.Set("expires_in", opts_.expires_in);
      res.status = 200;
      res.set_content(core::json::Write(core::json::Value(std::move(body))), "application/json");
    });
  }
  std::string Url() const { return server_.Url(); }
  // Copies out the requests for "/token", refused ones included, so the size of the result is the
  // number of attempts made, not the number of tokens issued.
  std::vector<RecordedRequest> TokenRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.path == "/token") out.push_back(r);
    }
    return out;
  }
  RecordingServer& server() { return server_; }

 private:
  Options opts_;
  std::atomic<int> issued_{0};
  // Declared last, so it is destroyed before `opts_` and `issued_`, which its handler reads
  // through `this`.
  RecordingServer server_;
};

// The id and secret contain characters that need escaping, so that the two ways of sending them
// differ visibly: "my client" becomes "my+client" and "s3cr3t&=" becomes "s3cr3t%26%3D" in the
// Basic header, while the decoded form fields give the original text.
AuthClientOptions ClientCredentials(const std::string& token_url,
                                    std::vector<std::string> scopes = {},
                                    std::map<std::string, std::string> params = {}) {
  OAuth2ClientOptions o;
  o.OAuth2Type = "client_credentials";
  o.TokenURL = token_url;
  o.ClientID = "my client";
  o.ClientSecret = "s3cr3t&=";
  o.Scopes = std::move(scopes);
  o.EndpointParams = std::move(params);
  return AuthClientOptions{"oauth2", o};
}

// A failure is recorded without ending the test, because a fatal assertion cannot be used in a
// function that returns a value; the caller then gets a null pointer. The error text is evaluated
// just when the check fails, so `error()` is not read on a success.
std::shared_ptr<httpclient::Client> MustNew(const AuthClientOptions& opts) {
  auto c = New(opts);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or(nullptr);
}

// The Authorization header the API saw, or the error.
std::string Call(const httpclient::Client& client, const std::string& url) {
  // The request is dereferenced unchecked, so `url` must be well formed. Folding the error into
  // the returned text lets a test compare success and failure with the same kind of string check.
  auto req = httpclient::NewRequest(core::Context::Background(), "GET", url);
  auto resp = client.Do(*req);
  return resp ? resp->body : "error: " + resp.error().Text();
}

TEST(NewTest, OptionsAndTypes) {
  auto plain = New(AuthClientOptions{"basic", std::nullopt});
  ASSERT_TRUE(plain.has_value());
  // Without factory options, a type other than "oauth2" yields the shared default client itself,
  // not a copy; the comparison is by identity.
  EXPECT_EQ(*plain, httpclient::DefaultClient());
  // Missing options are reported as such, before there is a type to look at. The cases below have
  // options but an unsupported type, which the message quotes in parentheses, so an empty type
  // shows as "()".
  EXPECT_EQ(New(AuthClientOptions{"oauth2", std::nullopt}).error().Text(),
            "invalid options for OAuth2 client");
  OAuth2ClientOptions odd;
  odd.OAuth2Type = "password";
  EXPECT_EQ(New(AuthClientOptions{"oauth2", odd}).error().Text(), "invalid/empty oauth2 type (password)");
  odd.OAuth2Type = "";
  EXPECT_EQ(New(AuthClientOptions{"oauth2", odd}).error().Text(), "invalid/empty oauth2 type ()");
}

// Built from factory options, the base client carries the factory's chain
// and time limit: token requests get both, data requests the chain only.
TEST(NewTest, BaseClientFromTheFactory) {
  httpclient::Options opts;
  opts.Header = {{"X-Chain", {"yes"}}};
  auto plain = New(opts, AuthClientOptions{"basic", std::nullopt});
  ASSERT_TRUE(plain.has_value());
  // Passing factory options gives a separate client even when they ask for no OAuth2, since the
  // shared default client could not carry the extra header. With no timeouts set, its limit is 30
  // seconds.
  EXPECT_NE(*plain, httpclient::DefaultClient());
  EXPECT_EQ((*plain)->timeout(), std::chrono::seconds(30));

  OAuthServer server;
  auto client = New(opts, ClientCredentials(server.Url() + "/token"));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // The outer client has no limit of its own: the base client's 30 seconds bound the token fetch
  // and must not cut off a long data request.
  EXPECT_EQ((*client)->timeout(), core::Duration{0});
  EXPECT_EQ(Call(**client, server.Url() + "/data"), "Bearer at1");
  // The server has recorded both the "/token" and the "/data" request by now, so this loop proves
  // that the header is added on both paths.
  for (const RecordedRequest& r : server.server().Requests()) EXPECT_EQ(r.Header("X-Chain"), "yes") << r.path;

  OAuthOptions slow_opts;
  // The endpoint answers after 400 ms while the base client allows 100 ms, so the token fetch runs
  // out of time although the data request itself has no deadline. The text is searched for the
  // cause alone, as the wrapping around it contains the server's address.
  slow_opts.token_delay_ms = 400;
  OAuthServer slow(slow_opts);
  httpclient::Options limited;
  limited.Timeouts = httpclient::DefaultTimeoutOptions();
  limited.Timeouts->Timeout = std::chrono::milliseconds(100);
  auto impatient = New(limited, ClientCredentials(slow.Url() + "/token"));
  ASSERT_TRUE(impatient.has_value());
  const std::string got = Call(**impatient, slow.Url() + "/data");
  EXPECT_NE(got.find("context deadline exceeded"), std::string::npos) << got;

  httpclient::Options broken;
  // A bad CA certificate makes `New` itself fail with the factory's own message, so no client
  // exists and no request is sent.
  broken.TLS = httpclient::TLSOptions{.CACertificate = "junk"};
  auto failed = New(broken, ClientCredentials(server.Url() + "/token"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to parse TLS CA PEM certificate");
}

TEST(CleanTest, ScopesAndParams) {
  // Empty entries are dropped before trimming, not after. That is why "" disappears, while "  " is
  // trimmed to "" and stays in the result.
  EXPECT_EQ(CleanScopes({"", " a ", "b", "  "}), (std::vector<std::string>{"a", "b", ""}));
  // A parameter is dropped when its key or its value is empty; the remaining one is trimmed on
  // both sides, " aud " and " api " becoming "aud" and "api".
  EXPECT_EQ(CleanEndpointParams({{"", "x"}, {"k", ""}, {" aud ", " api "}}),
            (std::map<std::string, std::string>{{"aud", "api"}}));
}

TEST(ClientCredentialsTest, TokenRequestAndHeader) {
  OAuthServer server;
  auto client = MustNew(ClientCredentials(server.Url() + "/token", {"", " a ", "b"}, {{"audience", "api"}}));
  EXPECT_EQ(Call(*client, server.Url() + "/data"), "Bearer at1");
  auto tokens = server.TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // Basic client authentication with the URL-escaped id and secret.
  EXPECT_EQ(tokens[0].Header("Authorization"),
            httpclient::BasicAuthValue("my+client", "s3cr3t%26%3D"));
  // Parsing undoes the form encoding, so the checks see plain values. The scopes {"", " a ", "b"}
  // were cleaned to "a" and "b" and joined with a space.
  auto form = httpclient::ParseQuery(tokens[0].body);
  EXPECT_EQ(form.Get("grant_type"), "client_credentials");
  EXPECT_EQ(form.Get("scope"), "a b");
  EXPECT_EQ(form.Get("audience"), "api");
  // The secret travels in one place per attempt: with Basic authentication in use, it must not
  // appear in the body as well.
  EXPECT_FALSE(form.Has("client_secret"));
  // The token is reused.
  EXPECT_EQ(Call(*client, server.Url() + "/data"), "Bearer at1");
  // Still one token request after two data requests, because the token's 3600 seconds are far from
  // over.
  EXPECT_EQ(server.TokenRequests().size(), 1u);
}

TEST(ClientCredentialsTest, FallsBackToFormFieldsAndRemembers) {
  // The refusal forces the fallback, and the 5 second lifetime forces a new fetch on the next
  // call. Both are needed to observe whether the client remembers which way of authenticating
  // worked.
  OAuthServer server({.refuse_basic = true, .expires_in = 5});
  auto client = MustNew(ClientCredentials(server.Url() + "/token"));
  EXPECT_EQ(Call(*client, server.Url() + "/data"), "Bearer at1");
  auto tokens = server.TokenRequests();
  // One data request caused two attempts: the Basic one was refused with a 401, then the form one
  // succeeded. The caller sees just the success.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(tokens[0].HasHeader("Authorization"));
  EXPECT_FALSE(tokens[1].HasHeader("Authorization"));
  auto form = httpclient::ParseQuery(tokens[1].body);
  EXPECT_EQ(form.Get("client_id"), "my client");
  EXPECT_EQ(form.Get("client_secret"), "s3cr3t&=");
  // A token that expires in 5 s is renewed at once, with form fields only.
  EXPECT_EQ(Call(*client, server.Url() + "/data"), "Bearer at2");
  tokens = server.TokenRequests();
  // The renewal added one request, 2 + 1 = 3. Had the client forgotten the outcome and tried Basic
  // first again, there would be 4.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_FALSE(tokens[2].HasHeader("Authorization"));
}

TEST(ClientCredentialsTest, ExpiryWindow) {
  // The three servers bracket the margin before expiry at which a token counts as stale: one with
  // 60 seconds left is reused, one with 5 seconds left is already replaced.
  OAuthServer minute({.expires_in = 60});
  auto reused = MustNew(ClientCredentials(minute.Url() + "/token"));
  Call(*reused, minute.Url() + "/a");
  Call(*reused, minute.Url() + "/b");
  EXPECT_EQ(minute.TokenRequests().size(), 1u);

  // An answer without `expires_in` means that the token does not expire, not that it has expired
  // already, so the second request must not fetch again.
  OAuthServer never({.expires_in = 0});
  auto forever = MustNew(ClientCredentials(never.Url() + "/token"));
  Call(*forever, never.Url() + "/a");
  Call(*forever, never.Url() + "/b");
  EXPECT_EQ(never.TokenRequests().size(), 1u);

  OAuthServer short_lived({.expires_in = 5});
  auto renewed = MustNew(ClientCredentials(short_lived.Url() + "/token"));
  EXPECT_EQ(Call(*renewed, short_lived.Url() + "/a"), "Bearer at1");
  EXPECT_EQ(Call(*renewed, short_lived.Url() + "/b"), "Bearer at2");
}

TEST(ClientCredentialsTest, ConcurrentRequestsShareOneFetch) {
  // The 300 ms delay holds the first fetch open while the other threads arrive. With an instant
  // answer they might find a finished token, and the sharing would not be tested.
  OAuthServer server({.token_delay_ms = 300});
  auto client = MustNew(ClientCredentials(server.Url() + "/token"));
  std::atomic<int> ready{0};
  std::string seen[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Works as a start barrier: a thread spins until all four are counted, so the requests begin
      // at nearly the same time. Each thread writes its own slot of `seen`, and the slots are read
      // after the joins, so no lock is needed.
      ++ready;
      while (ready < 4) std::this_thread::yield();
      seen[i] = Call(*client, server.Url() + "/data");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.TokenRequests().size(), 1u);
  for (const auto& s : seen) EXPECT_EQ(s, "Bearer at1");
}

TEST(ClientCredentialsTest, TokenTypeForms) {
  // Known types are matched without regard to letter case and sent in a fixed spelling, so
  // "BEARER" gives "Bearer" and "Mac" gives "MAC". An empty type counts as bearer, and a type
  // outside the known ones, such as "DPoP", is passed on unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"bearer", "Bearer"}, {"BEARER", "Bearer"}, {"", "Bearer"},  {"mac", "MAC"},
      {"Mac", "MAC"},       {"basic", "Basic"},   {"DPoP", "DPoP"},
  };
  for (const auto& [type, want] : cases) {
    // A new server per case restarts the numbering, which is why "at1" is expected each time.
    OAuthServer server({.token_type = type});
    auto client = MustNew(ClientCredentials(server.Url() + "/token"));
    EXPECT_EQ(Call(*client, server.Url() + "/data"), std::string(want) + " at1") << type;
  }
}

TEST(ClientCredentialsTest, FailuresKeepTheSecretOut) {
  RecordingServer server;
  const std::string secret = "s3cr3t&=";
  server.SetHandler([&](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/echo") {  // a broken endpoint that echoes the request
      res.status = 500;
      // This body holds the credentials as sent. The expected error has the status line alone, so
      // an answer that is not an OAuth2 error must not be quoted.
      res.set_content(r.body + " " + r.Header("Authorization"), "text/html");
    } else if (r.path == "/described") {
      res.status = 400;
      // A proper OAuth2 error is quoted, since it helps the user, but the secret inside the
      // description has to come out as "[redacted]".
      res.set_content(R"({"error":"invalid_client","error_description":"bad secret s3cr3t&="})",
                      "application/json");
    } else if (r.path == "/empty") {
      res.status = 200;
      res.set_content(R"({"token_type":"bearer"})", "application/json");
    } else if (r.path == "/form") {
      res.status = 200;
      // Token answers may also be form encoded; the content type tells the client how to read
      // them.
      res.set_content("access_token=formtok&token_type=bearer&expires_in=3600",
                      "application/x-www-form-urlencoded");
    } else {
      res.status = 200;
      res.set_content(r.Header("Authorization"), "text/plain");
    }
  });
  const std::string data = server.Url() + "/data";
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"/echo", "error: Get \"" + data + "\": oauth2: cannot fetch token: 500 Internal Server Error"},
      {"/described", "error: Get \"" + data + "\": oauth2: \"invalid_client\" \"bad secret [redacted]\""},
      {"/empty", "error: Get \"" + data + "\": oauth2: server response missing access_token"},
      {"/form", "Bearer formtok"},
  };
  for (const auto& c : cases) {
    auto client = MustNew(ClientCredentials(server.Url() + c.path));
    std::string got = Call(*client, data);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(got.find(secret), std::string::npos) << got;
    // Looks for the stem as well as the whole secret, because an escaped copy such as
    // "s3cr3t%26%3D" would pass the check above.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got;
  }
  // The endpoint cannot be reached.
  auto unreachable = MustNew(ClientCredentials("http://127.0.0.1:" +
                                               std::to_string(testing_support::ClosedPort()) + "/t"));
  // The closed port differs between runs, so the message is matched in pieces around it instead of
  // as a whole.
  std::string got = Call(*unreachable, data);
  EXPECT_NE(got.find("oauth2: cannot fetch token: Post \"http://127.0.0.1:"), std::string::npos) << got;
  EXPECT_NE(got.find("connection refused"), std::string::npos) << got;

  // The scopes already fill the "scope" parameter, so an endpoint parameter of that name is
  // refused as a conflict, neither merged nor silently preferred.
  auto overwrite = MustNew(ClientCredentials(server.Url() + "/t", {"a"}, {{"scope", "b"}}));
  EXPECT_EQ(Call(*overwrite, data), "error: Get \"" + data + "\": oauth2: cannot overwrite parameter \"scope\"");
  // grant_type may be replaced, for token endpoints that want another one.
  auto grant = MustNew(ClientCredentials(server.Url() + "/form", {}, {{"grant_type", "custom"}}));
  EXPECT_EQ(Call(*grant, data), "Bearer formtok");
  auto reqs = server.Requests();
  ASSERT_GE(reqs.size(), 2u);
  // The last call made two requests, the token request and then the data request, so the second
  // from the end is the one to inspect.
  const RecordedRequest& token_req = reqs[reqs.size() - 2];
  EXPECT_EQ(token_req.path, "/form");
  EXPECT_EQ(httpclient::ParseQuery(token_req.body).Get("grant_type"), "custom");
}

// A data request under `ctx`, sent on a thread of its own.
std::future<std::string> CallAsync(const httpclient::Client& client, const std::string& url,
                                   core::Context ctx) {
  // The client is captured by reference and must outlive the future; the URL and context are
  // copied. A future from `std::async` blocks in its destructor until the task ends, so a test
  // that leaves a request stalled must end it before the future goes away.
  return std::async(std::launch::async, [&client, url, ctx] {
    auto req = httpclient::NewRequest(ctx, "GET", url);
    auto resp = client.Do(*req);
    return resp ? resp->body : "error: " + resp.error().Text();
  });
}

// Polls `cond` about every 5 ms and returns false once 10 seconds have passed. A condition that
// already holds returns true without sleeping.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr auto kGiveUp = std::chrono::seconds(10);  // far beyond every deadline below

TEST(ClientCredentialsTest, StalledTokenEndpointHoldsNobodyBeyondTheirDeadline) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  auto client = MustNew(ClientCredentials(stalled.Url() + "/token"));
  const std::string data = stalled.Url() + "/data";

  // The first request has no deadline; its token fetch hangs until it is cancelled.
  auto [first_ctx, cancel_first] = core::Context::Background().WithCancel();
  std::future<std::string> first = CallAsync(*client, data, first_ctx);
  // Waiting for the connection makes sure that this request owns the fetch before the others
  // start; otherwise a request with a deadline could become the one that fetches.
  ASSERT_TRUE(Eventually([&] { return stalled.Accepted() == 1; }));

  // Requests that wait for that fetch give up at their own deadlines.
  std::vector<std::future<std::string>> waiters;
  // Declared after `first` and `waiters`, so it is destroyed before them: the cancellation reaches
  // the stalled fetch before the futures' destructors block on it.
  struct CancelAtEnd {  // so that a failed check cannot leave the test hanging
    core::Context::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel_first};
  for (int i = 0; i < 3; ++i) {
    // The deadlines are 200, 300 and 400 ms, so the waiters must leave one after another, not
    // together with the fetch.
    waiters.push_back(CallAsync(*client, data, core::Context::Background().WithTimeout(
                                                   std::chrono::milliseconds(200 + 100 * i))));
  }
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kGiveUp), std::future_status::ready);
    // The text lacks "oauth2: cannot fetch token", because a waiter's own deadline ended its wait
    // while the fetch itself had not failed.
    EXPECT_EQ(w.get(), "error: Get \"" + data + "\": context deadline exceeded");
  }
  EXPECT_EQ(stalled.Accepted(), 1);  // they shared the one fetch
  // A zero wait merely asks for the state: the fetch is still running, so waiters that gave up did
  // not take it down with them.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The fetch follows the cancellation of the request it serves.
  cancel_first();
  ASSERT_EQ(first.wait_for(kGiveUp), std::future_status::ready);
  EXPECT_EQ(first.get(),
            "error: Get \"" + data + "\": oauth2: cannot fetch token: Post \"" + stalled.Url() +
                "/token\": context canceled");
  // Cancelling must also close the connection to the endpoint, not just release the caller, or
  // stalled fetches would pile up.
  EXPECT_TRUE(Eventually([&] { return stalled.ClosedByClient() == 1; }));
}

TEST(ClientCredentialsTest, AFetchWhoseRequestGaveUpPassesToAWaiter) {
  // Token requests stall until the first request has given up; then they answer.
  std::atomic<bool> answer{false};
  std::atomic<int> token_requests{0};
  RecordingServer server;
  // Declared after `server`, so its destructor runs first and a handler that is still polling
  // `answer` can finish.
  struct AnswerAtEnd {  // frees the server's handlers whatever happens
    std::atomic<bool>& answer;
    ~AnswerAtEnd() { answer = true; }
  } answer_at_end{answer};
  server.SetHandler([&](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/token") {
      ++token_requests;
      while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.status = 200;
      res.set_content(R"({"access_token":"late","token_type":"bearer","expires_in":3600})",
                      "application/json");
      return;
    }
    res.status = 200;
    res.set_content(r.Header("Authorization"), "text/plain");
  });
  auto client = MustNew(ClientCredentials(server.Url() + "/token"));
  const std::string data = server.Url() + "/data";

  std::future<std::string> impatient = CallAsync(
      *client, data, core::Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  // The second request starts after the endpoint has seen the first one's fetch, so it joins as a
  // waiter and does not start the fetch itself.
  ASSERT_TRUE(Eventually([&] { return token_requests.load() >= 1; }));
  std::future<std::string> patient = CallAsync(*client, data, core::Context::Background());

  ASSERT_EQ(impatient.wait_for(kGiveUp), std::future_status::ready);
  const std::string gave_up = impatient.get();
  EXPECT_NE(gave_up.find("context deadline exceeded"), std::string::npos) << gave_up;
  // Released after the first request has failed, so "late" cannot have come from a fetch that
  // succeeded within the 300 ms deadline.
  answer = true;
  // The waiter does not inherit the other request's deadline: it fetches anew.
  ASSERT_EQ(patient.wait_for(kGiveUp), std::future_status::ready);
  EXPECT_EQ(patient.get(), "Bearer late");
}

TEST(ClientCredentialsTest, TokenRequestsAlwaysHaveATimeLimit) {
  OAuthServer server;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // `base_timeout` zero means that the base client sets no limit, and an empty `request_deadline`
  // leaves the context without one. With neither present, the default token limit has to apply.
  const struct Case {
    const char* name;
    std::optional<milliseconds> request_deadline;
    core::Duration base_timeout;
    core::Duration want_limit;
  } cases[] = {
      {"no deadline, base without limit", std::nullopt, {}, kDefaultTokenRequestTimeout},
      {"the request's deadline", milliseconds(4000), {}, milliseconds(4000)},
      {"the base client's own limit", std::nullopt, seconds(7), seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base client's transport notes how long the token request may take.
    std::optional<core::Duration> seen;
    // Stores the time left at the moment the token request reaches the transport, or nothing if
    // there is no deadline. Data requests are ignored, and both kinds go on to the real transport
    // so that the call can complete.
    auto recording = std::make_shared<httpclient::RoundTripperFunc>(
        [&seen](const httpclient::Request& req) {
          if (req.url.path == "/token") {
            auto deadline = req.context.Deadline();
            seen = deadline ? std::optional<core::Duration>(*deadline - core::Context::Clock::now())
                            : std::nullopt;
          }
          return httpclient::DefaultTransport()->RoundTrip(req);
        });
    auto base = std::make_shared<httpclient::Client>(recording, c.base_timeout);
    auto client = New(ClientCredentials(server.Url() + "/token"), base);
    ASSERT_TRUE(client.has_value());
    core::Context ctx = core::Context::Background();
    if (c.request_deadline) ctx = ctx.WithTimeout(*c.request_deadline);
    auto req = httpclient::NewRequest(ctx, "GET", server.Url() + "/data");
    ASSERT_TRUE((*client)->Do(*req).has_value());
    ASSERT_TRUE(seen.has_value()) << "the token request has no deadline";
    // Some time passes between setting the deadline and reading it, so the value is checked
    // against a range. For the 4000 ms case, anything above 2 seconds and up to 4 seconds is
    // accepted.
    EXPECT_LE(*seen, c.want_limit);
    EXPECT_GT(*seen, c.want_limit - seconds(2));
  }
}

// Decodes unpadded base64url text as used in a JWT. The URL alphabet is mapped to the standard one
// and the padding restored, because `EVP_DecodeBlock` needs whole groups of four. It counts
// padding as output bytes, so one byte is removed per "=": "TWE" becomes "TWE=", decodes to 3
// bytes and is cut to "Ma".
std::string Base64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : n);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

TEST(JwtTest, SignedAssertionExchange) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem_data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied before the BIO is
  // freed.
  long pem_len = BIO_get_mem_data(bio, &pem_data);
  std::string pem(pem_data, pem_len);
  BIO_free(bio);

  OAuthServer server;
  OAuth2ClientOptions o;
  o.OAuth2Type = "jwt";
  o.TokenURL = server.Url() + "/token";
  o.Email = "svc@example.iam";
  o.Subject = "user@example.com";
  o.PrivateKey = pem;
  o.PrivateKeyID = "kid-1";
  o.Scopes = {"read", " write "};
  auto client = MustNew(AuthClientOptions{"oauth2", o});
  EXPECT_EQ(Call(*client, server.Url() + "/data"), "Bearer at1");

  auto tokens = server.TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  auto form = httpclient::ParseQuery(tokens[0].body);
  EXPECT_EQ(form.Get("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string jwt = form.Get("assertion");
  // First and last dot split the token into header, claims and signature. They coincide when there
  // are fewer than two dots, and the assertion then stops the test.
  size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = core::json::Parse(Base64UrlDecode(jwt.substr(0, dot1)));
  auto claims = core::json::Parse(Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_TRUE(header.has_value() && claims.has_value());
  EXPECT_EQ(header->Find("alg")->AsString(), "RS256");
  EXPECT_EQ(header->Find("kid")->AsString(), "kid-1");
  EXPECT_EQ(claims->Find("iss")->AsString(), "svc@example.iam");
  EXPECT_EQ(claims->Find("sub")->AsString(), "user@example.com");
  EXPECT_EQ(claims->Find("aud")->AsString(), o.TokenURL);
  EXPECT_EQ(claims->Find("scope")->AsString(), "read write");
  EXPECT_EQ(claims->Find("exp")->AsDouble() - claims->Find("iat")->AsDouble(), 3600);

  // The signature verifies with the public key.
  const std::string input = jwt.substr(0, dot2);
  const std::string sig = Base64UrlDecode(jwt.substr(dot2 + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  // An unusable key does not stop the client from being built; it shows up on the first request,
  // when the assertion has to be signed.
  o.PrivateKey = "not a key";
  auto bad = MustNew(AuthClientOptions{"oauth2", o});
  EXPECT_EQ(Call(*bad, server.Url() + "/data"),
            "error: Get \"" + server.Url() + "/data\": private key should be a PEM or plain PKCS1 or PKCS8");
}

}  // namespace
}  // namespace authclient
