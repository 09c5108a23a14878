// What is the same on every system about the update lock's progress marks: how a waiting
// launcher watches them, and how often the holder makes one.
#include "platform/update_lock.h"

namespace quorb {

std::chrono::steady_clock::duration UpdateLock::SinceHolderProgress() {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t mark = ReadMark();
  if (!m_watching || mark != m_seenMark) {
    m_watching = true;
    m_seenMark = mark;
    m_seenAt = now;
  }
  return now - m_seenAt;
}

void UpdateLock::MarkProgress() {
  if (!m_held) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_markedAt != std::chrono::steady_clock::time_point{} && now - m_markedAt < std::chrono::seconds(1)) return;
  m_markedAt = now;
  WriteMark();
}

}  // namespace quorb
