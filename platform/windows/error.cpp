#include "platform/error.h"

namespace quorb {

const DWORD kErrorPathTooLong = ERROR_FILENAME_EXCED_RANGE;
const DWORD kErrorInvalidData = ERROR_INVALID_DATA;

}  // namespace quorb
