// The search generation: one process-wide counter through which a running
// session search learns that it has been cancelled or replaced. A search stores
// its own request id when it starts and stops as soon as the value differs;
// cancel_search adds one (wrapping). Sequentially consistent, no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace tallow {

inline std::atomic<uint64_t> search_generation{0};

}  // namespace tallow
