// ks_runtime/pool_service.hpp: internal to the kit (includes Asio). The blocking pool of an
// io_context, kept as one of its services so that blocking() finds it from any task; the
// context's destruction stops it.
#pragma once

#include <utility>

#include <asio/execution_context.hpp>

#include "ks_runtime/blocking.hpp"

namespace ks_runtime::detail {

class PoolService final : public asio::detail::execution_context_service_base<PoolService> {
 public:
  explicit PoolService(asio::execution_context& context) : execution_context_service_base(context) {}
  PoolService(asio::execution_context& context, BlockingOptions options)
      : execution_context_service_base(context), pool_(std::move(options)) {}

  BlockingPool& pool() { return pool_; }
  void shutdown() override { pool_.stop(); }

 private:
  BlockingPool pool_;
};

}  // namespace ks_runtime::detail
