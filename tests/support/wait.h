// Waiting in a test for what another process or thread does.
#pragma once

#include <chrono>
#include <thread>

namespace quorb::testing {

// Whether `done` came to hold within `limit`: it is asked every `step`, and once more at the end.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quorb::testing
