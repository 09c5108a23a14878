/*
 * Binds the shared error-code constants to their Windows system error values.
 */
#include "platform/error.h"

namespace quorb {

const DWORD kErrorPathTooLong = ERROR_FILENAME_EXCED_RANGE;
const DWORD kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const DWORD kErrorInvalidData = ERROR_INVALID_DATA;

}  // namespace quorb
