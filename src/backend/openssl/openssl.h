// OpenSSL, loaded when it is first used.
//
// libssl and libcrypto are large shared objects with some 25,000
// relocations between them: linked as usual, the dynamic loader maps and
// relocates them before `main`, about 2.5 ms of a start whose handshake
// needs no TLS at all (the plugin serves on a Unix socket; TLS is for the
// outgoing HTTP connections, the proxy, the host's automatic mTLS and OAuth2
// key signing, all after the handshake). So the executables do not link
// OpenSSL. This library defines every function of functions.txt as a
// forwarder: a jump through a slot that first holds a binder. The first call
// of a function loads libssl (and with it libcrypto), looks the function up
// and stores its address in the slot; later calls jump straight to it. The
// forwarders take the calling convention of the function they stand for
// untouched, so they need no signatures, and code keeps including
// <openssl/...> and calling OpenSSL as usual. libcurl, loaded at run time
// too, uses the same copy of the library.
//
// A target that calls OpenSSL links vk_backend_openssl, never OpenSSL
// itself. The forwarders are hidden symbols of the executable, so the
// libraries' own calls into each other never pass through them.
//
// When the library cannot be loaded (or lacks a function), the first call
// prints why on standard error and aborts, as the dynamic loader does at
// start for a missing library. On a processor without forwarders (they are
// written for x86-64), the targets link OpenSSL as usual.
#pragma once

namespace backend::openssl {

// Whether libssl is loaded in this process by now, by a forwarder or by
// another library that needs it (libcurl).
bool Loaded();

}  // namespace backend::openssl
