#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/ui.h"

#include "platform/posix/native_path.h"
#include "platform/posix/strings.h"
#include "platform/posix/ui_module.h"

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
      : m_caption(layout.caption), m_text(layout.text), m_textId(layout.message.id) {}
  void SetCaption(const std::string& caption) override { m_caption = caption; }
  void SetItemText(int id, const std::string& text) override {
    if (id == m_textId) m_text = text;
  }
  void Show() override {
    if (m_visible) return;
    WriteLine(m_caption, m_text);
    m_visible = true;
  }
  bool IsVisible() override { return m_visible; }
  DialogInput WaitForInput(int timeout_ms) override {
    if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return DialogInput::kNone;
  }
  // The console dialog stays the one line it wrote.
  void SetProgress(int /*id*/, int /*permille*/) override {}
  void HandlePendingEvents() override {}

 private:
  std::string m_caption;
  std::string m_text;
  int m_textId;
  bool m_visible = false;
};

class ConsoleBackend final : public UiBackend {
 public:
  void ShowMessageBox(const std::string& caption, const std::string& text) override { WriteLine(caption, text); }
  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& layout) override {
    return std::make_unique<ConsoleDialog>(layout);
  }
};

// The GTK module's dialog, through its C boundary. Texts cross it in UTF-8.
class ModuleDialog final : public DialogWindow {
 public:
  ModuleDialog(const QuorbUiModule& module, QuorbUiDialog* dialog) : m_module(module), m_dialog(dialog) {}
  ModuleDialog(const ModuleDialog&) = delete;
  ModuleDialog& operator=(const ModuleDialog&) = delete;
  ~ModuleDialog() override { m_module.destroy_dialog(m_dialog); }

  void SetCaption(const std::string& caption) override {
    m_module.set_caption(m_dialog, LocaleTextToUtf8(caption).c_str());
  }
  void SetItemText(int id, const std::string& text) override {
    m_module.set_item_text(m_dialog, id, LocaleTextToUtf8(text).c_str());
  }
  void Show() override { m_module.show(m_dialog); }
  bool IsVisible() override { return m_module.is_visible(m_dialog) != 0; }
  DialogInput WaitForInput(int timeout_ms) override {
    switch (m_module.wait_for_input(m_dialog, timeout_ms)) {
      case QUORB_UI_INPUT_ENTER:
        return DialogInput::kEnter;
      case QUORB_UI_INPUT_ESCAPE:
        return DialogInput::kEscape;
      case QUORB_UI_INPUT_CLOSE:
        return DialogInput::kClose;
      case QUORB_UI_INPUT_GONE:
        return DialogInput::kGone;
      default:
        return DialogInput::kNone;
    }
  }
  void SetProgress(int id, int permille) override { m_module.set_progress(m_dialog, id, permille); }
  void HandlePendingEvents() override { m_module.handle_pending_events(m_dialog); }

 private:
  const QuorbUiModule& m_module;
  QuorbUiDialog* m_dialog;
};

QuorbUiControl ToModule(const DialogControl& control) {
  return {control.id, control.x_du, control.y_du, control.width_du, control.height_du};
}

class ModuleBackend final : public UiBackend {
 public:
  explicit ModuleBackend(const QuorbUiModule& module) : m_module(module) {}
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    if (!m_module.display_lost()) {
      m_module.show_message_box(LocaleTextToUtf8(caption).c_str(), LocaleTextToUtf8(text).c_str());
    }
    // With the display gone, before the box or while it showed, the user still learns what
    // happened, where a console shows it.
    if (m_module.display_lost()) ConsoleUi().ShowMessageBox(caption, text);
  }
  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& layout) override {
    if (m_module.display_lost()) return ConsoleUi().CreateDialogWindow(layout);
    const std::string caption = LocaleTextToUtf8(layout.caption);
    const std::string font_name = LocaleTextToUtf8(layout.font_name);
    const std::string text = LocaleTextToUtf8(layout.text);
    const QuorbUiLayout c_layout = {caption.c_str(),   layout.width_du,           layout.height_du,
                                    font_name.c_str(), layout.font_points,        ToModule(layout.message),
                                    text.c_str(),      ToModule(layout.progress), ToModule(layout.detail)};
    QuorbUiDialog* dialog = m_module.create_dialog(&c_layout);
    if (dialog == nullptr) return nullptr;
    return std::make_unique<ModuleDialog>(m_module, dialog);
  }

 private:
  const QuorbUiModule& m_module;
};

UiBackend* g_testing_backend = nullptr;

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// A module that dlopen loaded, unloaded when this goes unless it is kept.
class LoadedModule {
 public:
  explicit LoadedModule(void* module) : m_module(module) {}
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() {
    if (m_module != nullptr) ::dlclose(m_module);
  }
  [[nodiscard]] void* get() const { return m_module; }
  // It stays loaded for the life of the process.
  void Keep() { m_module = nullptr; }

 private:
  void* m_module;
};

// A module built for another version of the boundary is as good as none: its table may be laid
// out otherwise, and its operations mean other things.
bool IsUsableUiModule(const QuorbUiModule* operations) {
  return operations != nullptr && operations->version == QUORB_UI_MODULE_VERSION &&
         operations->size == sizeof(QuorbUiModule);
}

// QUORB_UI_MODULE_FOLDER: where the module is from the executable's folder, as the build lays
// out its launchers and the installation its files (bin/ and lib/quorb/); the build defines it.
std::string UiModulePath() {
  const std::string folder = ExecutableFolder();
  if (folder.empty()) return {};
  return folder + QUORB_UI_MODULE_FOLDER "/quorb_gtk_ui.so";
}

// The GTK module, from the one place where the launcher's build and its installation put it
// (UiModulePath); null when it is not there, it is of another version, or GTK cannot start there.
UiBackend* LoadGtkBackend() {
  const std::string path = UiModulePath();
  if (path.empty()) return nullptr;
  LoadedModule module(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (module.get() == nullptr) return nullptr;
  auto entry = reinterpret_cast<QuorbUiModuleEntry>(::dlsym(module.get(), QUORB_UI_MODULE_ENTRY));
  const QuorbUiModule* operations = entry != nullptr ? entry() : nullptr;
  if (!IsUsableUiModule(operations)) return nullptr;
  // Only now, with its table known to be of the launcher's own version, may it start GTK.
  if (operations->start == nullptr || operations->start() == 0) return nullptr;
  // Its operations live in it.
  module.Keep();
  static ModuleBackend backend(*operations);
  return &backend;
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
