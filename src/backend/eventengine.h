// gRPC's event engine, created when gRPC first uses it instead of with the
// first server.
//
// gRPC creates its default event engine as it builds the first server or
// channel: a pool with one thread per processor, a timer thread and a poller,
// some seventeen threads on a fifteen-processor machine, started before the
// server can answer and so before the handshake (about 1.8 ms of it). A
// plugin serving on a Unix socket goes through gRPC's own I/O and may never
// call the engine. DeferDefaultEventEngine installs, through gRPC's public
// factory hook, a default engine that creates gRPC's built-in one at its first
// call and passes that call and every later one on to it.
#pragma once

namespace backend {

// Installs the deferring factory. Call it before anything of gRPC runs (first
// in main): an engine gRPC has created by then is not replaced.
void DeferDefaultEventEngine();

}  // namespace backend
