#include "authclient/authclient.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <mutex>

#include "backend/httpclient/factory.h"
#include "backend/profiling/runtime/mutex.h"
#include "core/format.h"
#include "core/json.h"
#include "core/time.h"
#include "core/strings.h"

namespace authclient {
namespace {

using httpclient::Request;
using httpclient::Response;
using httpclient::Values;

struct Token {
  std::string access_token;
  std::string token_type;
  std::optional<core::Time> expiry;
};

// Tokens are renewed this long before they expire.
constexpr core::Duration kExpiryDelta = std::chrono::seconds(10);
// How often a request waiting for another request's token fetch looks at its
// own context: cancellation by a check function (the gRPC call's) wakes no
// condition variable.
constexpr core::Duration kWaitSlice = std::chrono::milliseconds(20);
// A fetch that fails this close to its request's deadline ended because of it.
constexpr core::Duration kDeadlineSlack = std::chrono::milliseconds(100);

// The scheme word of the Authorization header for a token type.
std::string AuthorizationType(const std::string& type) {
  if (type.empty() || core::EqualFoldAscii(type, "bearer")) return "Bearer";
  if (core::EqualFoldAscii(type, "mac")) return "MAC";
  if (core::EqualFoldAscii(type, "basic")) return "Basic";
  return type;
}

// Removes every occurrence of the secrets from a text bound for an error.
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "[redacted]");
      pos += 10;
    }
  }
  return text;
}

core::Error ScrubError(const core::Error& err, const std::vector<std::string>& secrets) {
  std::string text = Scrub(err.Text(), secrets);
  if (text == err.Text()) return err;
  return core::Error::Wrapping(std::move(text), {}).WithKinds(err.OwnKinds());
}

std::optional<int64_t> ParseSeconds(const core::json::Value& v) {
  if (v.IsNumber()) return static_cast<int64_t>(v.AsDouble());
  if (v.IsString()) {
    const std::string& s = v.AsString();
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

bool IsFormType(const std::string& content_type) {
  std::string_view t = content_type;
  t = t.substr(0, t.find(';'));
  t = core::TrimAsciiSpace(t);
  return core::EqualFoldAscii(t, "application/x-www-form-urlencoded") ||
         core::EqualFoldAscii(t, "text/plain");
}

// Reads an RFC 6749 error answer (JSON or form) into a message, or nothing.
std::optional<std::string> ErrorAnswer(const Response& resp) {
  std::string code, description, uri;
  if (IsFormType(resp.header.Get("Content-Type"))) {
    Values v = httpclient::ParseQuery(resp.body);
    code = v.Get("error");
    description = v.Get("error_description");
    uri = v.Get("error_uri");
  } else {
    auto doc = core::json::Parse(resp.body);
    if (!doc || !doc->IsObject()) return std::nullopt;
    auto text = [&](const char* key) {
      const core::json::Value* f = doc->Find(key);
      return f && f->IsString() ? f->AsString() : std::string();
    };
    code = text("error");
    description = text("error_description");
    uri = text("error_uri");
  }
  if (code.empty()) return std::nullopt;
  std::string msg = "oauth2: " + core::Quote(code);
  if (!description.empty()) msg += " " + core::Quote(description);
  if (!uri.empty()) msg += " " + core::Quote(uri);
  return msg;
}

// Sends one token request and reads the token from a 2xx answer. The
// remote body is never copied into an error: it may echo the credentials.
core::Result<Token> RetrieveToken(const httpclient::Client& base, const core::Context& ctx,
                                  const std::string& token_url, const Values& form,
                                  const std::optional<std::pair<std::string, std::string>>& basic,
                                  const std::vector<std::string>& secrets) {
  // A base client without an overall limit of its own gets the default one,
  // so that a stalled token endpoint cannot hold a request without a
  // deadline forever.
  const core::Context limited =
      base.timeout().count() > 0 ? ctx : ctx.WithTimeout(kDefaultTokenRequestTimeout);
  auto req = httpclient::NewRequest(limited, "POST", token_url, form.Encode());
  if (!req) return core::Fail(req.error());
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (basic) {
    req->header.Set("Authorization", httpclient::BasicAuthValue(httpclient::QueryEscape(basic->first),
                                                                httpclient::QueryEscape(basic->second)));
  }
  auto resp = base.Do(*req);
  if (!resp) {
    return core::Fail(ScrubError(core::Errorf("oauth2: cannot fetch token: %w", resp.error()), secrets));
  }
  if (resp->status_code < 200 || resp->status_code > 299) {
    if (auto answer = ErrorAnswer(*resp)) return core::Fail(Scrub(*answer, secrets));
    return core::Fail(Scrub("oauth2: cannot fetch token: " + resp->status, secrets));
  }
  Token token;
  std::optional<int64_t> expires_in;
  if (IsFormType(resp->header.Get("Content-Type"))) {
    Values v = httpclient::ParseQuery(resp->body);
    token.access_token = v.Get("access_token");
    token.token_type = v.Get("token_type");
    std::string e = v.Get("expires_in");
    if (e.empty()) e = v.Get("expires");
    if (!e.empty()) expires_in = ParseSeconds(core::json::Value(e));
  } else {
    auto doc = core::json::Parse(resp->body);
    if (!doc) {
      return core::Fail(Scrub("oauth2: cannot parse json: " + doc.error().Text(), secrets));
    }
    if (!doc->IsObject()) return core::Fail("oauth2: cannot parse json: the answer is not an object");
    if (const auto* v = doc->Find("access_token"); v && v->IsString()) token.access_token = v->AsString();
    if (const auto* v = doc->Find("token_type"); v && v->IsString()) token.token_type = v->AsString();
    if (const auto* v = doc->Find("expires_in")) expires_in = ParseSeconds(*v);
  }
  if (token.access_token.empty()) return core::Fail("oauth2: server response missing access_token");
  if (expires_in && *expires_in > 0) {
    token.expiry = core::Time::Now().Add(std::chrono::seconds(*expires_in));
  }
  return token;
}

class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  // Fetches a token under `ctx`, the context of the request that needs it.
  // The token source calls it for one request at a time.
  virtual core::Result<Token> Fetch(const core::Context& ctx) = 0;
};

class ClientCredentialsFetcher final : public TokenFetcher {
 public:
  ClientCredentialsFetcher(std::shared_ptr<httpclient::Client> base, OAuth2ClientOptions opts)
      : base_(std::move(base)), opts_(std::move(opts)) {}

  core::Result<Token> Fetch(const core::Context& ctx) override {
    Values form;
    form.Set("grant_type", "client_credentials");
    if (!opts_.Scopes.empty()) {
      std::string scope;
      for (size_t i = 0; i < opts_.Scopes.size(); ++i) {
        if (i) scope.push_back(' ');
        scope.append(opts_.Scopes[i]);
      }
      form.Set("scope", scope);
    }
    for (const auto& [key, value] : opts_.EndpointParams) {
      if (form.Has(key) && key != "grant_type") {
        // The text is fixed for callers; the other token-request errors of
        // this file share its "oauth2: " prefix.
        return core::Fail(core::Errorf("oauth2: cannot overwrite parameter %q", key));
      }
      form.Set(key, value);
    }
    const std::vector<std::string> secrets = {opts_.ClientSecret};
    auto with_params = [&] {
      Values v = form;
      v.Set("client_id", opts_.ClientID);
      if (!opts_.ClientSecret.empty()) v.Set("client_secret", opts_.ClientSecret);
      return RetrieveToken(*base_, ctx, opts_.TokenURL, v, std::nullopt, secrets);
    };
    auto with_header = [&] {
      return RetrieveToken(*base_, ctx, opts_.TokenURL, form,
                           std::make_pair(opts_.ClientID, opts_.ClientSecret), secrets);
    };
    switch (style_) {
      case Style::kHeader:
        return with_header();
      case Style::kParams:
        return with_params();
      case Style::kUnknown:
        break;
    }
    // The first exchange tries basic authentication, then form fields; the
    // style that worked is used alone from then on.
    if (auto token = with_header()) {
      style_ = Style::kHeader;
      return token;
    }
    auto token = with_params();
    if (token) style_ = Style::kParams;
    return token;
  }

 private:
  enum class Style { kUnknown, kHeader, kParams };
  std::shared_ptr<httpclient::Client> base_;
  OAuth2ClientOptions opts_;
  Style style_ = Style::kUnknown;
};

std::string Base64Url(std::string_view data) {
  std::string s = httpclient::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// The JWT bearer grant (RFC 7523): a self-signed RS256 assertion exchanged
// for an access token.
class JwtFetcher final : public TokenFetcher {
 public:
  JwtFetcher(std::shared_ptr<httpclient::Client> base, OAuth2ClientOptions opts)
      : base_(std::move(base)), opts_(std::move(opts)) {}

  core::Result<Token> Fetch(const core::Context& ctx) override {
    auto assertion = Assertion();
    if (!assertion) return core::Fail(assertion.error());
    Values form;
    form.Set("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    form.Set("assertion", *assertion);
    return RetrieveToken(*base_, ctx, opts_.TokenURL, form, std::nullopt, {*assertion});
  }

 private:
  core::Result<std::string> Assertion() const {
    core::json::Object header;
    header.Set("alg", "RS256");
    header.Set("typ", "JWT");
    if (!opts_.PrivateKeyID.empty()) header.Set("kid", opts_.PrivateKeyID);
    const int64_t iat = core::Time::Now().Unix() - 10;  // allows for clock skew
    core::json::Object claims;
    claims.Set("iss", opts_.Email);
    std::string scope;
    for (size_t i = 0; i < opts_.Scopes.size(); ++i) {
      if (i) scope.push_back(' ');
      scope.append(opts_.Scopes[i]);
    }
    claims.Set("scope", scope);
    claims.Set("aud", opts_.TokenURL);
    claims.Set("exp", iat + 3600);
    claims.Set("iat", iat);
    if (!opts_.Subject.empty()) {
      claims.Set("sub", opts_.Subject);
      claims.Set("prn", opts_.Subject);
    }
    const std::string input = Base64Url(core::json::Write(core::json::Value(std::move(header)))) +
                              "." + Base64Url(core::json::Write(core::json::Value(std::move(claims))));
    auto sig = Sign(input);
    if (!sig) return core::Fail(sig.error());
    return input + "." + Base64Url(*sig);
  }

  core::Result<std::string> Sign(const std::string& input) const {
    BIO* bio = BIO_new_mem_buf(opts_.PrivateKey.data(), static_cast<int>(opts_.PrivateKey.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) return core::Fail("private key should be a PEM or plain PKCS1 or PKCS8");
    std::string sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    bool ok = EVP_PKEY_base_id(key) == EVP_PKEY_RSA &&
              EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, nullptr, &len,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
      sig.resize(len);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (!ok) return core::Fail("private key is invalid: an RSA key is needed to sign the assertion");
    return sig;
  }

  std::shared_ptr<httpclient::Client> base_;
  OAuth2ClientOptions opts_;
};

// The token cache of one client: one token, renewed 10 s before it expires.
// A request that finds no valid token either fetches one itself, under its
// own context, or, when another request is fetching already, waits for that
// fetch until its own context is done. Nobody holds the lock during a fetch.
class TokenSource {
 public:
  explicit TokenSource(std::unique_ptr<TokenFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  core::Result<Token> Get(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
      if (token_ && Valid(*token_)) return *token_;
      if (auto err = ctx.Err()) return core::Fail(*err);
      if (!flight_) break;
      std::shared_ptr<Flight> flight = flight_;
      while (!flight->done) {
        if (auto err = ctx.Err()) return core::Fail(*err);
        cv_.wait_for(lock, WaitSlice(ctx));
      }
      if (flight->result) return *flight->result;
      // A fetch that ended because its own request gave up says nothing
      // about the endpoint: a waiter whose context is live fetches anew.
      if (!flight->fetcher_gave_up) return core::Fail(flight->result.error());
    }
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    lock.unlock();
    // The waiters are released even when the fetch throws.
    struct Land {
      TokenSource* self;
      const std::shared_ptr<Flight>& flight;
      ~Land() {
        std::lock_guard guard(self->mu_);
        if (!flight->done) flight->result = core::Fail("oauth2: cannot fetch token: the fetch failed");
        flight->done = true;
        self->flight_.reset();
        self->cv_.notify_all();
      }
    } land{this, flight};
    core::Result<Token> token = fetcher_->Fetch(ctx);
    std::lock_guard guard(mu_);
    if (token) token_ = *token;
    flight->result = token;
    flight->fetcher_gave_up = !token && (ctx.Done() || DeadlineReached(ctx));
    flight->done = true;
    return token;
  }

 private:
  // One token fetch, shared by the requests that wait for it.
  struct Flight {
    bool done = false;
    bool fetcher_gave_up = false;
    core::Result<Token> result = core::Fail("oauth2: token fetch in progress");
  };

  static bool Valid(const Token& t) {
    return !t.expiry || core::Time::Now() < t.expiry->Add(-kExpiryDelta);
  }
  // The transport may report a passed deadline a moment before the context
  // counts as done.
  static bool DeadlineReached(const core::Context& ctx) {
    auto deadline = ctx.Deadline();
    return deadline && core::Context::Clock::now() + kDeadlineSlack >= *deadline;
  }
  static core::Context::Clock::duration WaitSlice(const core::Context& ctx) {
    core::Context::Clock::duration slice = kWaitSlice;
    if (auto deadline = ctx.Deadline()) {
      slice = std::min(slice, *deadline - core::Context::Clock::now());
    }
    return std::max<core::Context::Clock::duration>(slice, std::chrono::milliseconds(1));
  }

  backend::profiling::Mutex mu_;
  backend::profiling::CondVar cv_;
  std::optional<Token> token_;
  std::shared_ptr<Flight> flight_;  // the fetch in progress, if any
  std::unique_ptr<TokenFetcher> fetcher_;
};

class OAuth2Transport final : public httpclient::RoundTripper {
 public:
  OAuth2Transport(std::shared_ptr<TokenSource> source, std::shared_ptr<RoundTripper> next)
      : source_(std::move(source)), next_(std::move(next)) {}

  core::Result<Response> RoundTrip(const Request& req) override {
    auto token = source_->Get(req.context);
    if (!token) return core::Fail(token.error());
    Request authed = req;
    authed.header.Set("Authorization",
                      AuthorizationType(token->token_type) + " " + token->access_token);
    return next_->RoundTrip(authed);
  }

 private:
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<RoundTripper> next_;
};

}  // namespace

std::vector<std::string> CleanScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const std::string& s : scopes) {
    if (s.empty()) continue;
    out.emplace_back(core::TrimAsciiSpace(s));
  }
  return out;
}

std::map<std::string, std::string> CleanEndpointParams(
    const std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : params) {
    if (k.empty() || v.empty()) continue;
    out[std::string(core::TrimAsciiSpace(k))] = std::string(core::TrimAsciiSpace(v));
  }
  return out;
}

core::Result<std::shared_ptr<httpclient::Client>> New(const httpclient::Options& http_options,
                                                      const AuthClientOptions& options) {
  auto base = httpclient::New(http_options);
  if (!base) return core::Fail(base.error());
  return New(options, std::move(*base));
}

core::Result<std::shared_ptr<httpclient::Client>> New(const AuthClientOptions& options,
                                                      std::shared_ptr<httpclient::Client> base) {
  if (!base) base = httpclient::DefaultClient();
  if (options.AuthMethod != "oauth2") return base;
  if (!options.OAuth2) return core::Fail("invalid options for OAuth2 client");
  OAuth2ClientOptions opts = *options.OAuth2;
  opts.Scopes = CleanScopes(opts.Scopes);
  opts.EndpointParams = CleanEndpointParams(opts.EndpointParams);
  std::unique_ptr<TokenFetcher> fetcher;
  if (opts.OAuth2Type == kOAuth2TypeClientCredentials) {
    fetcher = std::make_unique<ClientCredentialsFetcher>(base, std::move(opts));
  } else if (opts.OAuth2Type == kOAuth2TypeJWT) {
    fetcher = std::make_unique<JwtFetcher>(base, std::move(opts));
  } else {
    return core::Fail(core::Sprintf("invalid/empty oauth2 type (%s)", opts.OAuth2Type));
  }
  auto source = std::make_shared<TokenSource>(std::move(fetcher));
  return std::make_shared<httpclient::Client>(
      std::make_shared<OAuth2Transport>(std::move(source), base->transport()));
}

}  // namespace authclient
