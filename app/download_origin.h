// Where the parameter file is fetched from: the download server's origin, a build setting, and
// the fixed path "/dorvel/kt/kt.ini". Each executable links its own definition.
#pragma once

extern const char kParamFileUrl[];
