// The binder behind the forwarders of functions.txt (see openssl.h); the
// forwarders and their slots are generated from that list (CMakeLists.txt),
// and there are none where OpenSSL is linked as usual.
#include "backend/openssl/openssl.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace backend::openssl {

bool Loaded() {
  void* h = ::dlopen(VK_OPENSSL_SSL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);  // drops the reference that RTLD_NOLOAD took
  return true;
}

}  // namespace backend::openssl

#ifdef VK_OPENSSL_FORWARDERS
namespace backend::openssl {
namespace internal {
// Generated: the names of functions.txt, in the order of the slots.
extern const char* const kFunctionNames[];
}  // namespace internal

namespace {

void* Library() {
  // Never closed: OpenSSL's objects live until the process ends.
  static void* const handle = [] {
    void* h = ::dlopen(VK_OPENSSL_SSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "cannot load %s: %s\n", VK_OPENSSL_SSL_LIBRARY, why ? why : "unknown error");
      std::abort();
    }
    return h;
  }();
  return handle;
}

}  // namespace
}  // namespace backend::openssl

extern "C" {

// One per function of functions.txt: the binder's entry for it until the
// function is bound, then the library's function.
extern void* vk_openssl_slots[];

// Called by the generated binder entry of function `index` with the
// caller's arguments saved; returns the function, stored in its slot. Safe
// for concurrent first calls: each stores the same address.
__attribute__((visibility("hidden"))) void* vk_openssl_bind(unsigned index) {
  const char* name = backend::openssl::internal::kFunctionNames[index];
  // dlsym on the library's handle searches libssl and its dependencies
  // (libcrypto), never this executable's forwarders.
  void* fn = ::dlsym(backend::openssl::Library(), name);
  if (fn == nullptr) {
    std::fprintf(stderr, "%s has no function %s\n", VK_OPENSSL_SSL_LIBRARY, name);
    std::abort();
  }
  __atomic_store_n(&vk_openssl_slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}

}  // extern "C"
#endif  // VK_OPENSSL_FORWARDERS
