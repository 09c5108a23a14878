// Where message boxes and the download dialog appear. The framework picks one backend the first
// time something is to be shown, so a run that shows nothing never loads a toolkit:
// GTK 3 (a module loaded then) when DISPLAY or WAYLAND_DISPLAY is set and GTK initialises, the
// console otherwise.
//
// The GTK module is reached through the plain C boundary of platform/posix/ui_module.h.
#pragma once

#include <memory>
#include <string>

#include "platform/formats/resource_data.h"

namespace quorb {

// A control of a dialog template: its id (0: the template has none), place and size, in dialog
// units.
struct DialogControl {
  int id = 0;
  int x_du = 0;
  int y_du = 0;
  int width_du = 0;
  int height_du = 0;
  bool operator==(const DialogControl&) const = default;
};

// A dialog window as its template describes it, in dialog units.
struct DialogLayout {
  std::string caption;
  int width_du = 0;
  int height_du = 0;
  std::string font_name;
  int font_points = 0;
  // The one static text control and its initial text. Centred both ways.
  DialogControl message;
  std::string text;
  // A second static text, for details under the first (how far the download has come). It
  // starts empty.
  DialogControl detail;
  // The progress bar under the text.
  DialogControl progress;
};

// The layout that dialog template `dialog` describes: its caption, size and font; the first
// static control (class 0x82 or "STATIC") is the message, with the template's own text; the next
// static control of another id, the details; the first msctls_progress32 (any case), the bar.
[[nodiscard]] DialogLayout LayoutOfDialogTemplate(const DialogTemplate& dialog);

// What the user did to a dialog.
enum class DialogInput {
  kNone,    // nothing within the time waited
  kEnter,   // the Enter key
  kEscape,  // the Escape key
  kClose,   // a request to close the window
  kGone,    // the window is no more (destroyed by someone else, or its display lost)
};

class DialogWindow {
 public:
  virtual ~DialogWindow() = default;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual void SetItemText(int id, const std::string& text) = 0;
  // Puts the window on screen, centred; IsVisible turns true once it is there.
  virtual void Show() = 0;
  [[nodiscard]] virtual bool IsVisible() = 0;
  // Handles window-system events for at most `timeout_ms` and returns the first input seen.
  virtual DialogInput WaitForInput(int timeout_ms) = 0;
  // Fills progress bar `id` to `permille` thousandths; a negative value pulses it.
  virtual void SetProgress(int id, int permille) = 0;
  // Handles the window-system events pending now (repaints, moves) and returns at once; input
  // seen is kept for WaitForInput.
  virtual void HandlePendingEvents() = 0;
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;

  // A modal warning with one OK button, captioned `caption`; returns when it is dismissed.
  virtual void ShowMessageBox(const std::string& caption, const std::string& text) = 0;

  // A new, hidden dialog window; null when none can be made.
  virtual std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& layout) = 0;
};

// The backend in use, chosen on first call.
UiBackend& CurrentUi();

// Tests put a recording backend in place (null restores the normal choice). Not owned.
void SetUiBackendForTesting(UiBackend* backend);

// The console backend. A message box writes `caption: text` (trailing line breaks dropped) as one
// line to standard error and returns at once; a dialog writes `caption: text` when it is shown
// and counts as visible from then on. It never sees any input.
UiBackend& ConsoleUi();

}  // namespace quorb
