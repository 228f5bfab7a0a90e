// The functions of libcurl's API that the project calls, each passing its
// arguments on to libcurl.so.4, loaded by the first of them (see libcurl.h).
//
// The variadic setters take exactly one argument after the option, whose type
// libcurl derives from the option's number: below CURLOPTTYPE_OBJECTPOINT a
// long, then pointers (objects, strings, lists), function pointers,
// curl_off_t from CURLOPTTYPE_OFF_T, and blob pointers from
// CURLOPTTYPE_BLOB. The forwarders read the argument as that type and pass it
// on as the same type.
#define CURL_DISABLE_TYPECHECK 1
#include "backend/libcurl/libcurl.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <thread>

namespace backend::libcurl {
namespace {

constexpr char kLibrary[] = "libcurl.so.4";
constexpr char kMissing[] = "libcurl is not loaded";

using AnyFunction = void (*)();

// libcurl's own functions; all null when the library is not loaded.
struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

struct Library {
  Api api{};
  std::string error;
};

template <typename F>
bool Bind(void* handle, const char* name, F& out, std::string& error) {
  void* f = ::dlsym(handle, name);
  if (f == nullptr) {
    if (error.empty()) error = std::string("libcurl has no ") + name;
    return false;
  }
  out = reinterpret_cast<F>(f);
  return true;
}

Library LoadLibrary() {
  Library lib;
  // Never closed: handles and callbacks of the library live until the
  // process ends.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    lib.error = std::string("cannot load ") + kLibrary + (why ? std::string(": ") + why : "");
    return lib;
  }
  Api api{};
  std::string& e = lib.error;
  bool ok = Bind(handle, "curl_global_init", api.global_init, e) &
            Bind(handle, "curl_easy_init", api.easy_init, e) &
            Bind(handle, "curl_easy_setopt", api.easy_setopt, e) &
            Bind(handle, "curl_easy_getinfo", api.easy_getinfo, e) &
            Bind(handle, "curl_easy_perform", api.easy_perform, e) &
            Bind(handle, "curl_easy_reset", api.easy_reset, e) &
            Bind(handle, "curl_easy_cleanup", api.easy_cleanup, e) &
            Bind(handle, "curl_easy_strerror", api.easy_strerror, e) &
            Bind(handle, "curl_slist_append", api.slist_append, e) &
            Bind(handle, "curl_slist_free_all", api.slist_free_all, e) &
            Bind(handle, "curl_share_init", api.share_init, e) &
            Bind(handle, "curl_share_setopt", api.share_setopt, e) &
            Bind(handle, "curl_share_cleanup", api.share_cleanup, e) &
            Bind(handle, "curl_multi_init", api.multi_init, e) &
            Bind(handle, "curl_multi_setopt", api.multi_setopt, e) &
            Bind(handle, "curl_multi_add_handle", api.multi_add_handle, e) &
            Bind(handle, "curl_multi_remove_handle", api.multi_remove_handle, e) &
            Bind(handle, "curl_multi_perform", api.multi_perform, e) &
            Bind(handle, "curl_multi_poll", api.multi_poll, e) &
            Bind(handle, "curl_multi_info_read", api.multi_info_read, e) &
            Bind(handle, "curl_multi_cleanup", api.multi_cleanup, e);
  // A library without all of them is not used at all.
  if (ok) lib.api = api;
  return lib;
}

const Library& Loaded() {
  static const Library lib = LoadLibrary();
  return lib;
}

const Api& Functions() { return Loaded().api; }

// Reads the one argument after `option` as the type libcurl gives options of
// its number, and calls `f` with it.
template <typename Handle, typename Option, typename Code>
Code SetOption(Code (*f)(Handle, Option, ...), Handle h, Option option, va_list args) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return f(h, option, va_arg(args, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return f(h, option, va_arg(args, void*));
  if (n < CURLOPTTYPE_OFF_T) return f(h, option, va_arg(args, AnyFunction));
  if (n < CURLOPTTYPE_BLOB) return f(h, option, va_arg(args, curl_off_t));
  return f(h, option, va_arg(args, void*));
}

}  // namespace

void PreloadInBackground() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Detached: it ends when the load does, and an exit meanwhile waits for
    // the loader's lock rather than for the thread.
    std::thread([] { (void)Loaded(); }).detach();
  });
}

const std::string& LoadError() { return Loaded().error; }

}  // namespace backend::libcurl

using backend::libcurl::Functions;

extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = Functions().global_init;
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  auto f = Functions().easy_init;
  return f ? f() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto f = Functions().easy_setopt;
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = backend::libcurl::SetOption(f, curl, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto f = Functions().easy_getinfo;
  if (!f) return CURLE_FAILED_INIT;
  // Every item is read through a pointer.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return f(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
  auto f = Functions().easy_perform;
  return f ? f(curl) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
  if (auto f = Functions().easy_reset) f(curl);
}

void curl_easy_cleanup(CURL* curl) {
  if (auto f = Functions().easy_cleanup) f(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = Functions().easy_strerror;
  if (f) return f(code);
  const std::string& why = backend::libcurl::LoadError();
  return why.empty() ? backend::libcurl::kMissing : why.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  auto f = Functions().slist_append;
  return f ? f(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto f = Functions().slist_free_all) f(list);
}

CURLSH* curl_share_init(void) {
  auto f = Functions().share_init;
  return f ? f() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto f = Functions().share_setopt;
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = f(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = f(share, option, va_arg(args, backend::libcurl::AnyFunction));
      break;
    default:
      rc = f(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto f = Functions().share_cleanup;
  return f ? f(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init(void) {
  auto f = Functions().multi_init;
  return f ? f() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  auto f = Functions().multi_setopt;
  if (!f) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode rc = backend::libcurl::SetOption(f, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  auto f = Functions().multi_add_handle;
  return f ? f(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  auto f = Functions().multi_remove_handle;
  return f ? f(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = Functions().multi_perform;
  return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  auto f = Functions().multi_poll;
  return f ? f(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  auto f = Functions().multi_info_read;
  if (f) return f(multi, msgs_in_queue);
  if (msgs_in_queue) *msgs_in_queue = 0;
  return nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = Functions().multi_cleanup;
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
