// quorb-sign params: signs a parameter file as the launcher's signed-parameter build checks it,
// and reports every problem of one before it is published.
#pragma once

namespace quorb {

// `quorb-sign params sign|check ...`; argv[1] is "params". The exit status: 0 done (sign) or no
// problem (check), 1 a failure or a problem, 2 a usage error.
int ParamsCommand(int argc, char** argv);

}  // namespace quorb
