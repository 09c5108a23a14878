/* The boundary between the launcher and its GTK module, loaded with dlopen. Plain C types and an
   opaque dialog handle only: the launcher links its C++ runtime statically and the module uses the
   system's shared one, so no C++ object, string or exception may cross. Texts are UTF-8. */
#ifndef QUORB_PLATFORM_POSIX_UI_MODULE_H_
#define QUORB_PLATFORM_POSIX_UI_MODULE_H_

#ifdef __cplusplus
extern "C" {
#endif

/* A control of a dialog: its id (0 when the template has none), place and size in dialog units. */
typedef struct QuorbUiControl {
  int id, x_du, y_du, width_du, height_du;
} QuorbUiControl;

/* A dialog window as its template describes it, in dialog units. */
typedef struct QuorbUiLayout {
  const char* caption;
  int width_du, height_du;
  const char* font_name;
  int font_points;
  /* The static text control, centred both ways, and its text. */
  QuorbUiControl message;
  const char* text;
  /* The progress bar. */
  QuorbUiControl progress;
  /* A second static text, centred, empty at first. */
  QuorbUiControl detail;
} QuorbUiLayout;

typedef struct QuorbUiDialog QuorbUiDialog;

enum {
  QUORB_UI_INPUT_NONE = 0,   /* nothing within the time waited */
  QUORB_UI_INPUT_ENTER = 1,  /* the Enter key */
  QUORB_UI_INPUT_ESCAPE = 2, /* the Escape key */
  QUORB_UI_INPUT_CLOSE = 3,  /* a request to close the window */
  QUORB_UI_INPUT_GONE = 4    /* the window is no more: destroyed by someone else, or its display lost */
};

/* The version of this boundary: raised whenever the table, the layout or what an operation means
   changes. A launcher uses only a module of its own version, whose table is of its own size. */
#define QUORB_UI_MODULE_VERSION 2u

typedef struct QuorbUiModule {
  /* QUORB_UI_MODULE_VERSION and sizeof(QuorbUiModule) of the module's build: looked at before
     any operation is used. These two stay first in every version. */
  unsigned version;
  unsigned size;
  /* Starts GTK on the display named in the environment; non-zero when that display is usable. The
     launcher calls it once, and only for a module whose version and size are its own; no other
     operation is used unless it returned non-zero. */
  int (*start)(void);
  /* A modal warning with the warning icon and one OK button; returns when it is dismissed, or when
     the display goes away (display_lost then says so). */
  void (*show_message_box)(const char* caption, const char* text);
  /* A new, hidden dialog window, or null. */
  QuorbUiDialog* (*create_dialog)(const QuorbUiLayout* layout);
  void (*destroy_dialog)(QuorbUiDialog* dialog);
  void (*set_caption)(QuorbUiDialog* dialog, const char* caption);
  void (*set_item_text)(QuorbUiDialog* dialog, int id, const char* text);
  /* Fills the progress bar to `permille` thousandths; a negative value pulses it (length unknown). */
  void (*set_progress)(QuorbUiDialog* dialog, int id, int permille);
  /* Puts the window on screen, centred; is_visible turns non-zero once it is drawn. */
  void (*show)(QuorbUiDialog* dialog);
  int (*is_visible)(QuorbUiDialog* dialog);
  /* Handles window-system events for at most `timeout_ms` and returns the first input seen. */
  int (*wait_for_input)(QuorbUiDialog* dialog, int timeout_ms);
  /* Handles the events that are pending now (repaints, moves, input, which is kept for
     wait_for_input) and returns at once. */
  void (*handle_pending_events)(QuorbUiDialog* dialog);
  /* Non-zero once the display has gone away: nothing can be shown there any more. */
  int (*display_lost)(void);
} QuorbUiModule;

/* The module's one entry point: its table of operations, and nothing else. It starts nothing, so
   that a module of another version, which the launcher refuses, has not touched the display. */
typedef const QuorbUiModule* (*QuorbUiModuleEntry)(void);
#define QUORB_UI_MODULE_ENTRY "QuorbGtkUiModule"

#ifdef __cplusplus
}
#endif

#endif /* QUORB_PLATFORM_POSIX_UI_MODULE_H_ */
