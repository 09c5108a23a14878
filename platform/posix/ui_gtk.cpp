// The GTK 3 backend: a module that the launcher loads only when it first has something to show
// and a display is there, so that a run that shows nothing never maps GTK.
#include <gtk/gtk.h>

#include <deque>
#include <memory>
#include <string>

#include "platform/posix/ui.h"

namespace quorb {
namespace {

// The launcher's texts are in the locale's character set; GTK takes UTF-8.
std::string ToUtf8(const std::string& text) {
  gsize written = 0;
  gchar* converted = g_locale_to_utf8(text.c_str(), static_cast<gssize>(text.size()), nullptr, &written, nullptr);
  if (converted == nullptr) {
    std::string safe = text;
    for (char& c : safe) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return safe;
  }
  std::string result(converted, written);
  g_free(converted);
  return result;
}

void PumpPendingEvents() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  gdk_display_flush(gdk_display_get_default());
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

class QuorbGtkDialog final : public DialogWindow {
 public:
  explicit QuorbGtkDialog(const DialogLayout& layout) : text_id_(layout.text_id) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), ToUtf8(layout.caption).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);  // no close box
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    // The template's font, with the desktop's sans face standing in where it is not installed.
    const std::string font_spec = (layout.font_name.empty() ? std::string("Sans") : layout.font_name + ",Sans") + " " +
                                  std::to_string(layout.font_points > 0 ? layout.font_points : 9);
    PangoFontDescription* font = pango_font_description_from_string(font_spec.c_str());
    double base_x = 0;
    double base_y = 0;
    MeasureBaseUnits(window_, font, base_x, base_y);
    auto px_x = [&](int du) { return static_cast<int>(du * base_x / 4.0 + 0.5); };
    auto px_y = [&](int du) { return static_cast<int>(du * base_y / 8.0 + 0.5); };

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, px_x(layout.width_du), px_y(layout.height_du));
    label_ = gtk_label_new(ToUtf8(layout.text).c_str());
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_font_desc_new(font));
    gtk_label_set_attributes(GTK_LABEL(label_), attributes);
    pango_attr_list_unref(attributes);
    pango_font_description_free(font);
    gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
    gtk_label_set_xalign(GTK_LABEL(label_), 0.5f);
    gtk_label_set_yalign(GTK_LABEL(label_), 0.5f);
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_widget_set_size_request(label_, px_x(layout.text_width_du), px_y(layout.text_height_du));
    gtk_fixed_put(GTK_FIXED(fixed), label_, px_x(layout.text_x_du), px_y(layout.text_y_du));
    gtk_container_add(GTK_CONTAINER(window_), fixed);

    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect_after(window_, "draw", G_CALLBACK(OnDraw), this);
  }

  QuorbGtkDialog(const QuorbGtkDialog&) = delete;
  QuorbGtkDialog& operator=(const QuorbGtkDialog&) = delete;

  ~QuorbGtkDialog() override {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    PumpPendingEvents();  // so that the window is gone from the screen before anything runs
  }

  void SetCaption(const std::string& caption) override {
    gtk_window_set_title(GTK_WINDOW(window_), ToUtf8(caption).c_str());
  }

  void SetItemText(int id, const std::string& text) override {
    if (id == text_id_) gtk_label_set_text(GTK_LABEL(label_), ToUtf8(text).c_str());
  }

  void Show() override { gtk_widget_show_all(window_); }

  bool IsVisible() override {
    PumpPendingEvents();
    return gtk_widget_get_mapped(window_) && drawn_;
  }

  DialogInput WaitForInput(int timeout_ms) override {
    if (inputs_.empty()) {
      bool expired = false;
      const guint source = g_timeout_add(static_cast<guint>(timeout_ms > 0 ? timeout_ms : 1), OnTimeout, &expired);
      while (!expired && inputs_.empty()) g_main_context_iteration(nullptr, TRUE);
      if (!expired) g_source_remove(source);
    }
    gdk_display_flush(gdk_display_get_default());
    if (inputs_.empty()) return DialogInput::kNone;
    const DialogInput input = inputs_.front();
    inputs_.pop_front();
    return input;
  }

 private:
  static gboolean OnTimeout(gpointer expired) {
    *static_cast<bool*>(expired) = true;
    return G_SOURCE_REMOVE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<QuorbGtkDialog*>(self)->inputs_.push_back(DialogInput::kClose);
    return TRUE;  // the dialog decides; the window stays
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* dialog = static_cast<QuorbGtkDialog*>(self);
    switch (event->keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
        dialog->inputs_.push_back(DialogInput::kEnter);
        return TRUE;
      case GDK_KEY_Escape:
        dialog->inputs_.push_back(DialogInput::kEscape);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean OnDraw(GtkWidget*, cairo_t*, gpointer self) {
    static_cast<QuorbGtkDialog*>(self)->drawn_ = true;
    return FALSE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* label_ = nullptr;
  int text_id_ = 0;
  bool drawn_ = false;
  std::deque<DialogInput> inputs_;
};

class GtkBackend final : public UiBackend {
 public:
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                            ToUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(box), ToUtf8(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    PumpPendingEvents();
  }

  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& layout) override {
    return std::make_unique<QuorbGtkDialog>(layout);
  }
};

}  // namespace
}  // namespace quorb

extern "C" __attribute__((visibility("default"))) quorb::UiBackend* QuorbCreateGtkBackend() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  static quorb::GtkBackend backend;
  return &backend;
}
