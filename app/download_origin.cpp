/*
 * Joins the build's download origin to the parameter file's fixed path.
 */
#include "app/download_origin.h"

#ifndef QUORB_DOWNLOAD_ORIGIN
#error "QUORB_DOWNLOAD_ORIGIN must name the download server, e.g. http://127.0.0.1:8765"
#endif

const char kParamFileUrl[] = QUORB_DOWNLOAD_ORIGIN "/dorvel/kt/kt.ini";
