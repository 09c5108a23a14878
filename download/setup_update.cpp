#include "app/launcher_app.h"

// The setup update is not built yet: without it an update cannot succeed, so the sequence ends
// with the update-failed message.
int CLauncherApp::RunSetupUpdate() { return 0; }
