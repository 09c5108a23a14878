#include "platform/network.h"

namespace quorb {

std::optional<std::string> SystemProxyFor(const char* /*url*/) { return std::nullopt; }

}  // namespace quorb
