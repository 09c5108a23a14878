/*
 * Defines the build settings from macros that the build must supply. Compilation stops with an
 * error when any of the four is missing.
 */
#include "app/build_settings.h"

#if !defined(QUORB_DOWNLOAD_ORIGIN) || !defined(QUORB_SETUP_PUBLISHER) || !defined(QUORB_MAX_SETUP_BYTES) || \
    !defined(QUORB_PARAMS_SIGNED)
#error \
    "QUORB_DOWNLOAD_ORIGIN, QUORB_SETUP_PUBLISHER, QUORB_MAX_SETUP_BYTES and QUORB_PARAMS_SIGNED must be defined by the build"
#endif

const char kParamFileUrl[] = QUORB_DOWNLOAD_ORIGIN "/dorvel/kt/kt.ini";
const char kSetupPublisher[] = QUORB_SETUP_PUBLISHER;
const std::uint64_t kMaxSetupBytes = QUORB_MAX_SETUP_BYTES;
// Any nonzero macro value turns signing on.
const bool kParamsSigned = QUORB_PARAMS_SIGNED != 0;
