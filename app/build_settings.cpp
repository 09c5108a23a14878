#include "app/build_settings.h"

#if !defined(QUORB_DOWNLOAD_ORIGIN) || !defined(QUORB_SETUP_PUBLISHER)
#error "QUORB_DOWNLOAD_ORIGIN and QUORB_SETUP_PUBLISHER must be defined by the build"
#endif

const char kParamFileUrl[] = QUORB_DOWNLOAD_ORIGIN "/dorvel/kt/kt.ini";
const char kSetupPublisher[] = QUORB_SETUP_PUBLISHER;
