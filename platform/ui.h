// Where message boxes and the download dialog appear. The framework picks one backend the first
// time something is to be shown; a run that shows nothing never picks one.
#pragma once

#include <string>

namespace quorb {

class UiBackend {
 public:
  virtual ~UiBackend() = default;

  // A modal warning with one OK button; returns when it is dismissed.
  virtual void ShowMessageBox(const std::string& caption, const std::string& text) = 0;
};

// The backend in use, chosen on first call.
UiBackend& CurrentUi();

// Tests put a recording backend in place (null restores the normal choice). Not owned.
void SetUiBackendForTesting(UiBackend* backend);

// The console backend: writes `caption: text` (trailing line breaks dropped) as one line to
// standard error and returns at once.
UiBackend& ConsoleUi();

}  // namespace quorb
