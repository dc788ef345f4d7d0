/*
 * Holds one process-wide pointer in an atomic; the release store pairs with the acquire load, so a
 * thread that sees the pointer also sees everything written to the set before the hand-over.
 */
#include "platform/services.hpp"

#include <atomic>

namespace kestrun::platform {
namespace {

std::atomic<Services*> current{nullptr};

}  // namespace

void hand_over(Services* services) { current.store(services, std::memory_order_release); }

Services* handed_over() { return current.load(std::memory_order_acquire); }

}  // namespace kestrun::platform
