// The loopback relay through which the libcurl transport uses connections
// that a dialer opened (transport option `dialer`).
//
// libcurl (7.88) always connects the sockets it is given itself, so it cannot
// take a connection that is already open. For each such connection the
// transport therefore binds libcurl's socket to a loopback port of its own,
// registers the dialed connection under that port, and lets libcurl connect
// to this relay, which pairs the two and copies bytes both ways until either
// side closes. Used only by transports with a dialer. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/profiling/runtime/mutex.h"

namespace backend::httpclient {

class DialRelay {
 public:
  // Listens on 127.0.0.1 at a free port.
  DialRelay();
  // Closes every relayed connection and joins the relay's threads.
  ~DialRelay();
  DialRelay(const DialRelay&) = delete;
  DialRelay& operator=(const DialRelay&) = delete;

  uint16_t port() const { return port_; }
  // Hands over `dialed` (a connected socket, now owned by the relay) for the
  // relay connection that will come from local port `local_port`.
  void Expect(uint16_t local_port, int dialed);

 private:
  void AcceptLoop();
  void Pump(int a, int b);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  profiling::Mutex mu_;
  std::map<uint16_t, int> expected_;
  std::vector<int> live_;  // sockets of running pumps, shut down on stop
  struct PumpThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<PumpThread> pumps_;  // finished ones are joined on the next accept
  std::thread acceptor_;
};

}  // namespace backend::httpclient
