// What is the same on every system about the update lock's progress marks: how a waiting
// launcher watches them, and how often the holder makes one.
#include "platform/update_lock.h"

namespace quorb {

std::chrono::steady_clock::duration UpdateLock::SinceHolderProgress() {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t mark = ReadMark();
  if (!watching_ || mark != seen_mark_) {
    watching_ = true;
    seen_mark_ = mark;
    seen_at_ = now;
  }
  return now - seen_at_;
}

void UpdateLock::MarkProgress() {
  if (!held_) return;
  const auto now = std::chrono::steady_clock::now();
  if (marked_at_ != std::chrono::steady_clock::time_point{} && now - marked_at_ < std::chrono::seconds(1)) return;
  marked_at_ = now;
  WriteMark();
}

}  // namespace quorb
