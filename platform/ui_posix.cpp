/*
 * Routes message boxes to a backend: CurrentUi returns the backend set for testing when there is
 * one, else one static console backend. That backend writes "caption: text" to stderr as a single
 * line, with the text's trailing CR and LF removed, and flushes it.
 */
#include <cstdio>

#include "platform/ui.h"

namespace quorb {
namespace {

class ConsoleBackend final : public UiBackend {
 public:
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), line.c_str());
    std::fflush(stderr);
  }
};

UiBackend* g_testing_backend = nullptr;

}  // namespace

UiBackend& ConsoleUi() {
  static ConsoleBackend backend;
  return backend;
}

UiBackend& CurrentUi() {
  if (g_testing_backend != nullptr) return *g_testing_backend;
  return ConsoleUi();
}

void SetUiBackendForTesting(UiBackend* backend) { g_testing_backend = backend; }

}  // namespace quorb
