// The handshake's helper services that the host relies on besides the plugin
// protocol: the controller (Shutdown), the standard-stream forwarder
// (StreamStdio) and the connection broker (StartStream). Internal to serving.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "backend/bytering.h"
#include "backend/profiling/runtime/mutex.h"
#include "core/error.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace backend::internal {

// Carries what the process writes to its standard output and error to the
// host. Create() makes the two pipes; Redirect() puts their write ends in
// place of file descriptors 1 and 2 and starts one copier thread per pipe.
// A copier always drains its pipe into a buffer of at most kBufferSize bytes
// per stream, so a writer never waits for the host: when the host does not
// read the stdio stream and a buffer is full, its oldest bytes are dropped,
// counted, and reported in a warning record ("stdio output dropped", with
// "channel" and the running total "droppedBytes") at most once a second.
// Next() hands the buffered bytes over in chunks of at most kChunkSize. The
// object is never destroyed (copiers run for the life of the process), so
// it is created with Create() and kept. Safe for concurrent use.
class StdioForwarder {
 public:
  static constexpr size_t kChunkSize = 1024;
  static constexpr size_t kBufferSize = 256 * 1024;
  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };

  static core::Result<StdioForwarder*> Create();
  // Swaps standard output and error for the pipes. REQUIRES: called once.
  core::Status Redirect();
  // The next chunk, waiting until one is ready; nullopt once `cancelled`
  // returns true (checked at least every 100 ms). The two streams take turns.
  std::optional<Chunk> Next(const std::function<bool()>& cancelled);

 private:
  struct Stream {
    ByteRing ring{kBufferSize};
    std::chrono::steady_clock::time_point last_report{};
  };

  StdioForwarder() = default;
  void Copy(int fd, plugin::StdioData::Channel channel, size_t slot);

  std::array<int, 2> read_fds_{-1, -1};
  std::array<int, 2> write_fds_{-1, -1};
  profiling::Mutex mu_;
  profiling::CondVar cv_;
  std::array<Stream, 2> streams_;
  size_t next_slot_ = 0;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioForwarder* forwarder) : forwarder_(forwarder) {}
  grpc::Status StreamStdio(grpc::ServerContext* sc, const google::protobuf::Empty* req,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  StdioForwarder* forwarder_;
};

// Shutdown calls `on_shutdown` (which must not block) and answers at once.
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> on_shutdown)
      : on_shutdown_(std::move(on_shutdown)) {}
  grpc::Status Shutdown(grpc::ServerContext* sc, const plugin::Empty* req,
                        plugin::Empty* resp) override;

 private:
  std::function<void()> on_shutdown_;
};

// This plugin opens no brokered connections: the stream stays open, answers
// nothing and ends when the host ends it.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext* sc,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;
};

}  // namespace backend::internal
