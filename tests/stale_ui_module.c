/* A display module of another boundary than the launcher's: its table says version
   STALE_MODULE_VERSION and size STALE_MODULE_SIZE. Its entry point says on standard error that it
   was asked for its table, which a launcher must do to learn the version; every operation it has,
   start among them, says that it was used, which a launcher must never let happen. */
#include <stdio.h>

#include "platform/posix/ui_module.h"

static int Start(void) {
  fprintf(stderr, "stale module used: start\n");
  return 1;
}

static void ShowMessageBox(const char* caption, const char* text) {
  fprintf(stderr, "stale module used: show_message_box %s: %s\n", caption, text);
}

static QuorbUiDialog* CreateDialog(const QuorbUiLayout* layout) {
  fprintf(stderr, "stale module used: create_dialog %s\n", layout->caption);
  return NULL;
}

static int DisplayLost(void) {
  fprintf(stderr, "stale module used: display_lost\n");
  return 0;
}

static QuorbUiModule stale_module;

__attribute__((visibility("default"))) const QuorbUiModule* QuorbGtkUiModule(void) {
  fprintf(stderr, "stale module asked for its table\n");
  stale_module.version = STALE_MODULE_VERSION;
  stale_module.size = STALE_MODULE_SIZE;
  stale_module.start = Start;
  stale_module.show_message_box = ShowMessageBox;
  stale_module.create_dialog = CreateDialog;
  stale_module.display_lost = DisplayLost;
  return &stale_module;
}
