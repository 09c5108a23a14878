// The GTK 3 backend: a module that the launcher loads only when it first has something to show
// and a display is there, so that a run that shows nothing never maps GTK. It speaks to the
// launcher only through the C boundary of ui_module.h; its texts arrive in UTF-8.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <thread>

#include "platform/posix/ui_module.h"

namespace quorb {
namespace {

constexpr int kDisplayAttempts = 5;
constexpr gulong kDisplayRetryPauseMicroseconds = 100 * 1000;

// The display went away under the launcher (the X server's connection was closed, as logging
// out or xkill does): from then on nothing of GTK is called again, and every window counts as gone.
std::atomic<bool> display_lost{false};

// Where the module's outermost GTK call in progress is left when the display goes: see
// WhileTheDisplayLasts. Only the launcher's main thread calls GTK.
sigjmp_buf* display_lost_landing = nullptr;

#ifdef GDK_WINDOWING_X11
// The connection GTK uses, and the thread that uses it: set once GTK has started.
Display* gtk_connection = nullptr;
std::thread::id gtk_thread;

// Instead of GDK's handler, which ends the process on the spot (leaving the update's folder and its
// half-downloaded file behind): the connection is marked dead and the launcher ends the run as a
// cut download would. GTK is not let go on with what the dead connection's calls leave unset (GDK
// frees a pointer that a failed pointer query never wrote): the GTK call that met the loss is left
// on the spot. What that call had under way stays as it was (Xlib's lock on the display, GLib's
// main loop, GTK's signal emissions and nested loops): from then on no thread of the process uses
// GLib, GTK or this display again. Another connection's loss is not the dialog's, and ends the
// process as Xlib would.
int OnDisplayIoError(Display* display) {
  if (display != gtk_connection || std::this_thread::get_id() != gtk_thread) return 0;
  display_lost = true;
  if (display_lost_landing != nullptr) siglongjmp(*display_lost_landing, 1);
  return 0;
}
void OnDisplayIoErrorExit(Display* /*display*/, void* /*data*/) { display_lost = true; }
#endif

// Runs GTK calls so that a display lost among them ends them there, GTK's state left as it was
// then: a body never goes on past the loss, so it need not look for one. The body must hold no
// object with a destructor, which the jump out would skip, and must not be counted on for a
// result once this says false. A body run inside another's lands with it.
// Returns whether the body ran to its end (the display was there throughout).
template <typename Body>
bool WhileTheDisplayLasts(const Body& body) {
  if (display_lost) return false;
  if (display_lost_landing != nullptr) {
    body();
    return true;
  }
  sigjmp_buf landing;
  if (sigsetjmp(landing, 0) != 0) {
    display_lost_landing = nullptr;
    return false;
  }
  display_lost_landing = &landing;
  body();
  display_lost_landing = nullptr;
  return true;
}

void PumpPendingEvents() {
  WhileTheDisplayLasts([] {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gdk_display_flush(gdk_display_get_default());
  });
}

// Dialog base units of a font: the average width of A-Z and a-z, and the line height, in pixels.
void MeasureBaseUnits(GtkWidget* widget, const PangoFontDescription* font, double& base_x, double& base_y) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  pango_layout_set_font_description(layout, font);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  base_x = width > 0 ? width / 52.0 : 6.0;
  base_y = height > 0 ? height : 13.0;
}

// A window the template does not let the user resize, maximise or close: a window manager is
// asked to offer moving only, and to draw a title and a border.
void OfferOnlyMoving(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return;
  gdk_window_set_functions(gdk_window, GDK_FUNC_MOVE);
  gdk_window_set_decorations(gdk_window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE));
}

void OnRealizeOfferOnlyMoving(GtkWidget* window, gpointer) { OfferOnlyMoving(window); }

// A static text of the template: in its font, centred both ways.
GtkWidget* NewCentredLabel(const char* text, PangoAttrList* attributes) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
  return label;
}

}  // namespace
}  // namespace quorb

struct QuorbUiDialog {
  explicit QuorbUiDialog(const QuorbUiLayout& layout)
      : text_id(layout.message.id), detail_id(layout.detail.id), progress_id(layout.progress.id) {}

  // The template's font: its face, with the desktop's sans face standing in where it is not
  // installed, and its size.
  static std::string FontSpec(const QuorbUiLayout& layout) {
    const std::string font_name = layout.font_name != nullptr ? layout.font_name : "";
    return (font_name.empty() ? std::string("Sans") : font_name + ",Sans") + " " +
           std::to_string(layout.font_points > 0 ? layout.font_points : 9);
  }

  // The window and its controls, laid out as the template says; shown later. GTK calls only, so
  // that a display lost meanwhile can leave it halfway (see WhileTheDisplayLasts).
  void Build(const QuorbUiLayout& layout, const char* font_spec) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    gtk_window_set_title(GTK_WINDOW(window), layout.caption);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);  // no close box
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "realize", G_CALLBACK(quorb::OnRealizeOfferOnlyMoving), nullptr);

    PangoFontDescription* font = pango_font_description_from_string(font_spec);
    double base_x = 0;
    double base_y = 0;
    quorb::MeasureBaseUnits(window, font, base_x, base_y);
    auto px_x = [&](int du) { return static_cast<int>(du * base_x / 4.0 + 0.5); };
    auto px_y = [&](int du) { return static_cast<int>(du * base_y / 8.0 + 0.5); };
    auto put_at = [&](GtkWidget* fixed, GtkWidget* widget, const QuorbUiControl& control) {
      gtk_widget_set_size_request(widget, px_x(control.width_du), px_y(control.height_du));
      gtk_fixed_put(GTK_FIXED(fixed), widget, px_x(control.x_du), px_y(control.y_du));
    };

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, px_x(layout.width_du), px_y(layout.height_du));
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_font_desc_new(font));
    label = quorb::NewCentredLabel(layout.text, attributes);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    put_at(fixed, label, layout.message);
    if (layout.detail.id != 0) {
      detail = quorb::NewCentredLabel("", attributes);
      // One line, whatever it says: cut at its end rather than pushing the bar down.
      gtk_label_set_ellipsize(GTK_LABEL(detail), PANGO_ELLIPSIZE_END);
      put_at(fixed, detail, layout.detail);
    }
    pango_attr_list_unref(attributes);
    pango_font_description_free(font);
    if (layout.progress.id != 0) {
      progress = gtk_progress_bar_new();
      gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress), 0.1);
      put_at(fixed, progress, layout.progress);
    }
    gtk_container_add(GTK_CONTAINER(window), fixed);

    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
    g_signal_connect(window, "destroy-event", G_CALLBACK(OnDestroyEvent), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect_after(window, "draw", G_CALLBACK(OnDraw), this);
  }

  QuorbUiDialog(const QuorbUiDialog&) = delete;
  QuorbUiDialog& operator=(const QuorbUiDialog&) = delete;

  ~QuorbUiDialog() {
    // With the display gone there is no window to take down, and GTK must not be asked to.
    quorb::WhileTheDisplayLasts([this] {
      // A window destroyed from outside is left to GTK's own list until the run ends: taking its
      // widget down now would unrealize it against a window that is no more.
      if (!gone) gtk_widget_destroy(window);
      g_object_unref(window);
      quorb::PumpPendingEvents();  // so that the window is gone from the screen before anything runs
    });
  }

  // Destroyed by someone else (a window manager that destroys rather than asks): its widgets are
  // no more, and the dialog is told.
  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* dialog = static_cast<QuorbUiDialog*>(self);
    if (!dialog->gone) dialog->inputs.push_back(QUORB_UI_INPUT_GONE);
    dialog->gone = dialog->destroyed = true;
    dialog->label = dialog->progress = dialog->detail = nullptr;
  }

  // Its window destroyed by another client: the widgets stay until the dialog ends (GTK would
  // take them down in the middle of its event handling), and the dialog is told.
  static gboolean OnDestroyEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* dialog = static_cast<QuorbUiDialog*>(self);
    if (!dialog->gone) dialog->inputs.push_back(QUORB_UI_INPUT_GONE);
    dialog->gone = true;
    return TRUE;
  }

  // GDK's warning that a window was destroyed from outside is dropped: the dialog handles that
  // itself. Everything else is written as GLib would.
  static GLogWriterOutput WriteLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    bool from_gdk = false;
    bool outside_destroy = false;
    for (gsize i = 0; i < count; ++i) {
      const auto* value = static_cast<const char*>(fields[i].value);
      if (value == nullptr || fields[i].length >= 0) continue;  // only NUL-terminated texts
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) from_gdk = std::strcmp(value, "Gdk") == 0;
      if (std::strcmp(fields[i].key, "MESSAGE") == 0)
        outside_destroy = std::strstr(value, "unexpectedly destroyed") != nullptr;
    }
    if (from_gdk && outside_destroy) return G_LOG_WRITER_HANDLED;
    return g_log_writer_default(level, fields, count, data);
  }

  static gboolean OnTimeout(gpointer expired) {
    *static_cast<bool*>(expired) = true;
    return G_SOURCE_REMOVE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<QuorbUiDialog*>(self)->inputs.push_back(QUORB_UI_INPUT_CLOSE);
    return TRUE;  // the dialog decides; the window stays
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* dialog = static_cast<QuorbUiDialog*>(self);
    switch (event->keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
        dialog->inputs.push_back(QUORB_UI_INPUT_ENTER);
        return TRUE;
      case GDK_KEY_Escape:
        dialog->inputs.push_back(QUORB_UI_INPUT_ESCAPE);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean OnDraw(GtkWidget*, cairo_t*, gpointer self) {
    static_cast<QuorbUiDialog*>(self)->drawn = true;
    return FALSE;
  }

  GtkWidget* window = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* detail = nullptr;  // null when the template has no second text
  int text_id = 0;
  int detail_id = 0;
  int progress_id = 0;
  bool drawn = false;
  bool gone = false;       // its window destroyed by someone else, or its widget destroyed
  bool destroyed = false;  // its widget destroyed
  std::deque<int> inputs;
};

namespace quorb {
namespace {

void ShowMessageBox(const char* caption, const char* text) {
  WhileTheDisplayLasts([caption, text] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text);
    // The framework's boxes carry the exclamation icon; GTK 3 draws none of its own.
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
    gtk_widget_show(icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_title(GTK_WINDOW(box), caption);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    g_signal_connect(box, "realize", G_CALLBACK(OnRealizeOfferOnlyMoving), nullptr);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    PumpPendingEvents();
  });
}

// No exception may leave the module: a failed allocation is no window. A display lost while the
// window is built leaves a dialog that is gone, as it would have been a moment later.
QuorbUiDialog* CreateDialog(const QuorbUiLayout* layout) {
  if (display_lost) return nullptr;
  try {
    const std::string font_spec = QuorbUiDialog::FontSpec(*layout);
    auto* dialog = new QuorbUiDialog(*layout);
    WhileTheDisplayLasts([dialog, layout, &font_spec] { dialog->Build(*layout, font_spec.c_str()); });
    return dialog;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Whether a dialog's window is there to be changed.
bool Usable(const QuorbUiDialog* dialog) { return !display_lost && !dialog->gone; }

void DestroyDialog(QuorbUiDialog* dialog) { delete dialog; }

void SetCaption(QuorbUiDialog* dialog, const char* caption) {
  if (!Usable(dialog)) return;
  WhileTheDisplayLasts([dialog, caption] { gtk_window_set_title(GTK_WINDOW(dialog->window), caption); });
}

void SetItemText(QuorbUiDialog* dialog, int id, const char* text) {
  if (!Usable(dialog)) return;
  WhileTheDisplayLasts([dialog, id, text] {
    if (id == dialog->text_id) gtk_label_set_text(GTK_LABEL(dialog->label), text);
    if (dialog->detail != nullptr && id == dialog->detail_id) gtk_label_set_text(GTK_LABEL(dialog->detail), text);
  });
}

void SetProgress(QuorbUiDialog* dialog, int id, int permille) {
  if (!Usable(dialog) || dialog->progress == nullptr || id != dialog->progress_id) return;
  WhileTheDisplayLasts([dialog, permille] {
    if (permille < 0) {
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(dialog->progress));
    } else {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(dialog->progress), permille > 1000 ? 1.0 : permille / 1000.0);
    }
  });
}

void Show(QuorbUiDialog* dialog) {
  if (Usable(dialog)) WhileTheDisplayLasts([dialog] { gtk_widget_show_all(dialog->window); });
}

int IsVisible(QuorbUiDialog* dialog) {
  PumpPendingEvents();
  return Usable(dialog) && gtk_widget_get_mapped(dialog->window) && dialog->drawn ? 1 : 0;
}

int WaitForInput(QuorbUiDialog* dialog, int timeout_ms) {
  const bool displayed = WhileTheDisplayLasts([dialog, timeout_ms] {
    if (dialog->inputs.empty() && !dialog->gone) {
      // Static, as the timeout is left where it stands if the display goes meanwhile (nothing runs
      // the main loop again).
      static bool expired;
      expired = false;
      const guint source =
          g_timeout_add(static_cast<guint>(timeout_ms > 0 ? timeout_ms : 1), QuorbUiDialog::OnTimeout, &expired);
      while (!expired && dialog->inputs.empty()) g_main_context_iteration(nullptr, TRUE);
      if (!expired) g_source_remove(source);
    }
    if (!(dialog->gone && dialog->inputs.empty())) gdk_display_flush(gdk_display_get_default());
  });
  if (!displayed) return QUORB_UI_INPUT_GONE;
  if (dialog->gone && dialog->inputs.empty()) return QUORB_UI_INPUT_GONE;
  if (dialog->inputs.empty()) return QUORB_UI_INPUT_NONE;
  const int input = dialog->inputs.front();
  dialog->inputs.pop_front();
  return input;
}

void HandlePendingEvents(QuorbUiDialog* /*dialog*/) { PumpPendingEvents(); }

int DisplayLost() { return display_lost ? 1 : 0; }

// GTK starts here, not in the entry point: a launcher of another version, which refuses this module
// by its table, never reaches it, so the display is opened only by a launcher that will use it.
int Start() {
  // The launcher has set its locale already (with its fall-back for a missing one), and a download
  // may be running on another thread: GTK must not set it again.
  gtk_disable_setlocale();
  if (!gtk_parse_args(nullptr, nullptr)) return 0;
  // An X server whose last client has just left resets itself (X.Org's servers do, Xvfb among
  // them) and drops a connection made meanwhile: the display is tried again before the launcher
  // falls back to its console. It is opened before GTK starts, since no GTK call may follow a
  // gtk_init_check that failed.
  for (int attempt = 1;; ++attempt) {
    if (GdkDisplay* display = gdk_display_open(gdk_get_display_arg_name())) {
      gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
      break;
    }
    if (attempt == kDisplayAttempts) return 0;
    g_usleep(kDisplayRetryPauseMicroseconds);
  }
  // Finds the display open already.
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  g_log_set_writer_func(QuorbUiDialog::WriteLog, nullptr, nullptr);
#ifdef GDK_WINDOWING_X11
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
    gtk_connection = GDK_DISPLAY_XDISPLAY(display);
    gtk_thread = std::this_thread::get_id();
    XSetIOErrorHandler(OnDisplayIoError);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), OnDisplayIoErrorExit, nullptr);
    // A request about a window that another client has just destroyed earns a protocol error
    // (BadWindow), to which GDK's own answer is to end the process on the spot, leaving the
    // update's folder behind. Every error is trapped for the module's life: the dialog learns that
    // its window went away from the window's own events.
    gdk_x11_display_error_trap_push(display);
  }
#endif
  return 1;
}

constexpr QuorbUiModule kModule = {QUORB_UI_MODULE_VERSION,
                                   sizeof(QuorbUiModule),
                                   Start,
                                   ShowMessageBox,
                                   CreateDialog,
                                   DestroyDialog,
                                   SetCaption,
                                   SetItemText,
                                   SetProgress,
                                   Show,
                                   IsVisible,
                                   WaitForInput,
                                   HandlePendingEvents,
                                   DisplayLost};

}  // namespace
}  // namespace quorb

// The table only: whatever starts is in its start operation.
extern "C" __attribute__((visibility("default"))) const QuorbUiModule* QuorbGtkUiModule() { return &quorb::kModule; }
