// libcurl, loaded when it is first used.
//
// Linking libcurl makes the dynamic loader map some thirty shared objects at
// start (its TLS, SSH, LDAP, Kerberos, RTMP and IDN libraries, with GnuTLS
// behind RTMP) and run their constructors: about as long as the rest of the
// plugin's start up to its handshake. So the executable does not link it.
// This library defines the functions of libcurl's API that the project
// calls, with the declarations of <curl/curl.h>; the first call of any of
// them loads libcurl.so.4 and each passes its arguments on to the library's
// own function. Code keeps including <curl/curl.h> and calling curl_* as
// usual; a target that calls libcurl links vk_backend_libcurl. A function of
// the API not defined here fails to link: add it to libcurl.cc.
//
// When libcurl cannot be loaded, the functions fail as libcurl does when it
// is out of memory: the *_init functions return null, the others their
// error codes, and curl_easy_strerror says why the library is missing.
#pragma once

#include <string>

namespace backend::libcurl {

// Starts loading libcurl on a thread of its own and returns at once, so that
// the first HTTP request does not wait for the load. Calls after the first do
// nothing.
void PreloadInBackground();

// Loads libcurl unless it is loaded, waiting for a load in progress. Empty
// when the library is usable, otherwise why it is not.
const std::string& LoadError();

}  // namespace backend::libcurl
