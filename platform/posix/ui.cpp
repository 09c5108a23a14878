#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/ui.h"

namespace quorb {
namespace {

std::string WithoutTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void WriteLine(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), WithoutTrailingLineBreaks(text).c_str());
  std::fflush(stderr);
}

class ConsoleDialog final : public DialogWindow {
 public:
  explicit ConsoleDialog(const DialogLayout& layout)
      : caption_(layout.caption), text_(layout.text), text_id_(layout.text_id) {}
  void SetCaption(const std::string& caption) override { caption_ = caption; }
  void SetItemText(int id, const std::string& text) override {
    if (id == text_id_) text_ = text;
  }
  void Show() override {
    if (visible_) return;
    WriteLine(caption_, text_);
    visible_ = true;
  }
  bool IsVisible() override { return visible_; }
  DialogInput WaitForInput(int timeout_ms) override {
    if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return DialogInput::kNone;
  }

 private:
  std::string caption_;
  std::string text_;
  int text_id_;
  bool visible_ = false;
};

class ConsoleBackend final : public UiBackend {
 public:
  void ShowMessageBox(const std::string& caption, const std::string& text) override { WriteLine(caption, text); }
  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& layout) override {
    return std::make_unique<ConsoleDialog>(layout);
  }
};

UiBackend* g_testing_backend = nullptr;

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The folder of the running executable, with its final '/'.
std::string ExecutableFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  std::string folder(path, static_cast<std::size_t>(n));
  return folder.substr(0, folder.rfind('/') + 1);
}

// The GTK module beside the executable (the build tree), else in ../lib/quorb (an installation).
UiBackend* LoadGtkBackend() {
  const std::string folder = ExecutableFolder();
  if (folder.empty()) return nullptr;
  for (const std::string& candidate : {folder + "quorb_gtk_ui.so", folder + "../lib/quorb/quorb_gtk_ui.so"}) {
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) continue;
    auto* create = reinterpret_cast<UiBackend* (*)()>(::dlsym(module, "QuorbCreateGtkBackend"));
    UiBackend* backend = create != nullptr ? create() : nullptr;
    // The module stays loaded for the life of the process: its backend lives in it.
    if (backend != nullptr) return backend;
    ::dlclose(module);
  }
  return nullptr;
}

}  // namespace

UiBackend& ConsoleUi() {
  static ConsoleBackend backend;
  return backend;
}

UiBackend& CurrentUi() {
  if (g_testing_backend != nullptr) return *g_testing_backend;
  static UiBackend* const chosen = [] {
    UiBackend* gtk = HasDisplay() ? LoadGtkBackend() : nullptr;
    return gtk != nullptr ? gtk : &ConsoleUi();
  }();
  return *chosen;
}

void SetUiBackendForTesting(UiBackend* backend) { g_testing_backend = backend; }

}  // namespace quorb
