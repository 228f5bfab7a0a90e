// Plain descriptors for TLS connections to the proxy. The HTTP transport
// reads and writes plain sockets, so each TLS connection gets a local socket
// pair: the caller receives one end and the tunnel's thread moves bytes
// between the other end and the TLS session, both ways, until either side
// ends.
//
// A tunnel ends when the caller closes its end (the session is then closed
// with a close_notify and the proxy gets `linger` to close its side), when
// the proxy ends the session, on an error, or when the set is destroyed.
// Each tunnel has one thread; finished threads are joined on the next Open
// and all of them by the destructor, so nothing outlives the set. Safe for
// concurrent use.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/profiling/runtime/mutex.h"
#include "backend/proxy/tls.h"
#include "core/error.h"
#include "core/time.h"

namespace backend::proxy {

class TunnelSet {
 public:
  explicit TunnelSet(core::Duration linger = std::chrono::seconds(5));
  // Ends every tunnel (their callers' ends then read the end of the stream)
  // and joins their threads.
  ~TunnelSet();
  TunnelSet(const TunnelSet&) = delete;
  TunnelSet& operator=(const TunnelSet&) = delete;

  // Starts a tunnel for `session` over the connected socket `fd`, taking
  // both. Returns the caller's end: a blocking, close-on-exec stream socket
  // that the caller owns. Fails (closing `fd`) when no socket pair or thread
  // can be made.
  core::Result<int> Open(TLSSession session, int fd);

  // Tunnels whose threads still run.
  size_t Running() const;

 private:
  struct Tunnel {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Pump(ssl_st* ssl, int net, int local) const;

  const core::Duration linger_;
  int stop_[2] = {-1, -1};  // a pipe; closing the write end stops every tunnel
  mutable profiling::Mutex mu_;
  std::list<std::unique_ptr<Tunnel>> tunnels_;
};

}  // namespace backend::proxy
