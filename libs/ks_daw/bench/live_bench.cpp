// One empty command through the live transport beside the least any client must do: a bare
// blocking call of the generated stub. Both go to the same loopback fake over a channel that is
// already open, so the difference is what the transport adds (the runtime hop, the state lock,
// building the header and decoding the reply).
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/live.hpp"
#include "ks_daw/tests/fake_ptsl.hpp"
#include "ks_runtime/runtime.hpp"
#include "ptsl.grpc.pb.h"

namespace {

namespace commands = ks_daw::protools::commands;
using ks_daw::protools::transport::SendResult;

ks_runtime::Task<void> deliver(ks_runtime::Task<SendResult> task, std::promise<SendResult>& out) {
  out.set_value(co_await std::move(task));
}

void BM_LiveTransport(benchmark::State& state) {
  ks_daw::testing::FakePtsl fake;
  ks_runtime::Runtime rt;
  ks_daw::protools::live::LiveTransport t(fake.address(), std::chrono::seconds(5));
  const auto once = [&] {
    std::promise<SendResult> done;
    auto result = done.get_future();
    rt.spawn_detached("bench", deliver(t.send(commands::get_session_path, "{}"), done));
    return result.get();
  };
  if (const auto first = once(); !first || first->body != "{}") return state.SkipWithError("no answer from the fake");
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetItemsProcessed(state.iterations());
}

void BM_BareStub(benchmark::State& state) {
  ks_daw::testing::FakePtsl fake;
  const auto target = "127.0.0.1:" + std::to_string(fake.port());
  auto stub = ::ptsl::PTSL::NewStub(::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials()));
  const auto once = [&] {
    ::ptsl::Request request;
    auto& header = *request.mutable_header();
    header.set_command(static_cast<std::int32_t>(commands::get_session_path));
    header.set_version(2026);
    header.set_version_minor(4);
    request.set_request_body_json("{}");
    ::ptsl::Response reply;
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    const auto status = stub->SendGrpcRequest(&context, request, &reply);
    return status.ok() ? reply.response_body_json() : std::string("failed");
  };
  if (once() != "{}") return state.SkipWithError("no answer from the fake");
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareStub)->UseRealTime();
BENCHMARK(BM_LiveTransport)->UseRealTime();

}  // namespace
