// The standard gRPC server reflection service (grpc.reflection.v1alpha) of
// the plugin's server.
//
// gRPC's own reflection plugin builds the process's generated descriptor
// pool when the server builder is made (about a millisecond, most of it
// descriptor.proto), before the handshake line can go out, although tools
// call reflection rarely and a host never. This one builds it at the first
// request that needs a descriptor. It answers as the standard service does:
// list_services names every service the server registered (this one
// included); a file request gets the file and those of its transitive
// dependencies not yet sent on the stream; all_extension_numbers_of_type and
// file_containing_extension look extensions up in the generated pool; an
// unknown name gets error_code NOT_FOUND, an empty request UNIMPLEMENTED.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace backend::internal {

class ReflectionService final : public grpc::reflection::v1alpha::ServerReflection::Service {
 public:
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;

  // The names list_services answers; set once the server is built, before
  // any call.
  void SetServiceList(std::vector<std::string> services) { services_ = std::move(services); }

  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override;

 private:
  std::vector<std::string> services_;
};

// A builder option that registers a reflection service on the server being
// built, after the builder's own services, and gives it the server's list of
// services once the server is built.
std::unique_ptr<grpc::ServerBuilderOption> ReflectionOption();

}  // namespace backend::internal
