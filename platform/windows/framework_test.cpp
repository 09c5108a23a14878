#include "platform/framework.h"

#include <windows.h>

#include <commctrl.h>

#include <cctype>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "res/resource.h"

namespace {

// The one application object, as every framework program has: it names the boxes and gives the
// exit code.
class TestApp : public CWinApp {};
TestApp g_app;

std::string Ansi(const wchar_t* text, UINT code_page) {
  const int size = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(code_page, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// The download dialog's template with a timer that ends it on its third tick.
class TickingDialog : public CDialog {
 public:
  TickingDialog() : CDialog(IDD_DOWNLOAD) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    set_caption = SetWindowText("Ticking dialog");
    set_text = SetDlgItemText(IDC_DOWNLOAD_MESSAGE, "ticks");
    visible_at_init = IsWindowVisible();
    timer = SetTimer(1, 10, nullptr);
    return TRUE;
  }
  void OnTimer(UINT_PTR id) {
    last_id = id;
    if (IsWindowVisible()) visible_ticks++;
    if (++ticks == 3) {
      KillTimer(1);
      EndDialog(42);
    }
  }
  BOOL set_caption = FALSE, set_text = FALSE, visible_at_init = TRUE;
  UINT_PTR timer = 0, last_id = 0;
  int ticks = 0, visible_ticks = 0;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TickingDialog, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(DialogTest, TheModalLoopShowsTheWindowDeliversTicksAndEndsWithTheCodeGiven) {
  TickingDialog dialog;
  EXPECT_EQ(dialog.DoModal(), 42);
  EXPECT_TRUE(dialog.set_caption);
  EXPECT_TRUE(dialog.set_text);
  EXPECT_FALSE(dialog.visible_at_init);  // created hidden, shown by the loop
  EXPECT_EQ(dialog.timer, 1u);
  EXPECT_EQ(dialog.ticks, 3);
  EXPECT_EQ(dialog.last_id, 1u);
  EXPECT_GE(dialog.visible_ticks, 1);
  // The exit code is the parameter of the last message the loop took: the timer's id.
  EXPECT_EQ(AfxGetApp()->ExitInstance(), 1);
  // Outside DoModal there is no window to act on.
  EXPECT_FALSE(dialog.SetWindowText("late"));
  EXPECT_EQ(dialog.SetTimer(1, 10, nullptr), 0u);
  EXPECT_FALSE(dialog.IsWindowVisible());
}

// A dialog that only counts what reaches OnOK and OnCancel; on its first tick it sends itself the
// user's ways of closing a dialog, on a later one it ends.
class StubbornDialog : public CDialog {
 public:
  StubbornDialog() : CDialog(IDD_DOWNLOAD) {}
  BOOL OnInitDialog() override {
    SetWindowText("Stubborn dialog");
    SetTimer(1, 20, nullptr);
    return TRUE;
  }
  void OnOK() override { ++ok; }
  void OnCancel() override { ++cancel; }
  void OnTimer(UINT_PTR) {
    const HWND window = FindWindowA("#32770", "Stubborn dialog");
    if (window == nullptr || !IsWindowVisible()) return;
    if (++ticks == 1) {
      PostMessageA(window, WM_COMMAND, IDOK, 0);
      PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
      PostMessageA(window, WM_CLOSE, 0, 0);
      PostMessageA(window, WM_KEYDOWN, VK_RETURN, 0);
      PostMessageA(window, WM_KEYDOWN, VK_ESCAPE, 0);
    } else if (ticks == 10) {
      still_there = ::IsWindow(window) != FALSE;
      EndDialog(IDOK);
    }
  }
  int ok = 0, cancel = 0, ticks = 0;
  bool still_there = false;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(StubbornDialog, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(DialogTest, EnterEscapeAndClosingGoToTheVirtualOnOkAndOnCancel) {
  StubbornDialog dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.ok, 2);      // the OK command and Enter
  EXPECT_EQ(dialog.cancel, 3);  // the Cancel command, closing, and Escape
  EXPECT_TRUE(dialog.still_there);
  EXPECT_EQ(FindWindowA("#32770", "Stubborn dialog"), nullptr);  // destroyed when DoModal ends
}

TEST(DialogTest, AMissingTemplateShowsNothing) {
  CDialog dialog(4242);
  EXPECT_EQ(dialog.DoModal(), -1);
}

TEST(StringTest, LoadsTheResourceString) {
  CString text;
  EXPECT_TRUE(text.LoadString(IDS_UPDATE_FAILED));
  EXPECT_STREQ(text, "Can not download recent version.");
  EXPECT_TRUE(text.LoadString(IDS_DOWNLOADING));
  EXPECT_STREQ(text, "Downloading recent version.");
  EXPECT_FALSE(text.LoadString(100));
  EXPECT_TRUE(text.IsEmpty());
}

// `text` in the ANSI code page; empty when the code page lacks one of its characters.
std::string AnsiOrNothing(const wchar_t* text) {
  BOOL lossy = FALSE;
  const std::string out = Ansi(text, CP_ACP);
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr,
                      GetACP() == CP_UTF8 ? nullptr : &lossy);
  return lossy ? std::string() : out;
}

TEST(StringTest, TheSystemPicksTheLanguageAndATextTheCodePageCannotWriteIsTheNeutralOne) {
  struct Case {
    LANGID language;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN), L"최신버전 다운로드에 실패하였습니다."},
      {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), L"无法下载最新版本"},
      {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), L"Can not download recent version."},
  };
  const LANGID ui = GetThreadUILanguage();
  const LCID locale = GetThreadLocale();
  for (const Case& c : cases) {
    // The thread's locale is not the code page that boxes and dialogs read (CP_ACP): it must
    // not change the bytes.
    SetThreadUILanguage(c.language);
    SetThreadLocale(MAKELCID(c.language, SORT_DEFAULT));
    CString text;
    EXPECT_TRUE(text.LoadString(IDS_UPDATE_FAILED)) << c.language;
    const std::string ansi = AnsiOrNothing(c.expected);
    EXPECT_EQ(std::string(text), ansi.empty() ? "Can not download recent version." : ansi)
        << c.language << " in code page " << GetACP();
    EXPECT_EQ(std::strchr(text, '?'), nullptr) << c.language;
  }
  SetThreadUILanguage(ui);
  SetThreadLocale(locale);
}

// The application manifest, as Windows reads it from the shipped executable's resources.
TEST(ManifestTest, TheLauncherRunsAsItsUserWithTheCurrentControlsAtTheDisplaysScale) {
  const HMODULE launcher =
      LoadLibraryExA(QUORB_TEST_LAUNCHER, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(launcher, nullptr) << QUORB_TEST_LAUNCHER;
  const HRSRC found = FindResourceA(launcher, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24) /* RT_MANIFEST */);
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = LoadResource(launcher, found);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(launcher, found));
  FreeLibrary(launcher);
  const char* const elements[] = {
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      R"(publicKeyToken="6595b64144ccf1df")",
      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)",
      R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
      R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // Windows 10 and 11
      R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",  // 8.1
      R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // 8
      R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // 7
  };
  for (const char* element : elements) {
    EXPECT_NE(manifest.find(element), std::string::npos) << element << "\n" << manifest;
  }
  // The files the launcher reads and writes stay in the ANSI code page.
  EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

// This test program carries the same manifest: the system gave it the current controls, the
// side-by-side assembly of version 6, not the old library of the system folder.
TEST(ManifestTest, TheCommonControlsAreVersionSix) {
  const HMODULE controls = GetModuleHandleA("comctl32.dll");
  ASSERT_NE(controls, nullptr);
  char path[MAX_PATH] = "";
  ASSERT_GT(GetModuleFileNameA(controls, path, sizeof(path)), 0u);
  std::string folded = path;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(folded.find("\\winsxs\\"), std::string::npos) << path;
  EXPECT_NE(folded.find("microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos) << path;
}

// A dialog that, on screen, holds its thread as a download does, pumping meanwhile: its own
// timer must wait, the progress bar's must run (the marquee moves on it).
class PumpingDialog : public CDialog {
 public:
  PumpingDialog() : CDialog(IDD_DOWNLOAD) {}
  BOOL OnInitDialog() override {
    SetWindowText("Pumping dialog");
    SetTimer(1, 10, nullptr);
    return TRUE;
  }
  static LRESULT CALLBACK CountingBar(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMER) ++bar_ticks;
    return CallWindowProcA(bar_procedure, window, message, wparam, lparam);
  }
  void OnTimer(UINT_PTR id) {
    if (id == 2) ++late_ticks;
    if (id != 1 || !IsWindowVisible()) return;
    KillTimer(1);
    const HWND window = FindWindowA("#32770", "Pumping dialog");
    const HWND bar = GetDlgItem(window, IDC_DOWNLOAD_PROGRESS);
    bar_procedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PumpingDialog::CountingBar)));
    SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETMARQUEE, TRUE, 0);
    marquee_style = (GetWindowLongPtrA(bar, GWL_STYLE) & PBS_MARQUEE) != 0;
    SetTimer(2, 10, nullptr);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 500) {
      // Asked again and again, as each tenth of a second of a download of unknown length does.
      SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETMARQUEE, TRUE, 0);
      PumpWaitingMessages();
      Sleep(10);
    }
    KillTimer(2);
    SetWindowLongPtrA(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(bar_procedure));
    EndDialog(IDOK);
  }
  static inline WNDPROC bar_procedure = nullptr;
  static inline int bar_ticks = 0;
  int late_ticks = 0;
  bool marquee_style = false;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(PumpingDialog, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(DialogTest, WhileTheThreadIsHeldTheBarsTimerRunsAndTheDialogsWaits) {
  PumpingDialog dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(dialog.marquee_style);
  // The bar animates on its own timer, every few tens of milliseconds: half a second holds many.
  EXPECT_GE(PumpingDialog::bar_ticks, 5);
  EXPECT_EQ(dialog.late_ticks, 0);
}

TEST(AppTest, TheApplicationIsTheOneObjectAndNamesNothingItself) {
  EXPECT_EQ(AfxGetApp(), &g_app);
  // Without AfxWinMain (a test program has its own entry) nothing derived the name yet.
  EXPECT_EQ(g_app.m_pszAppName, nullptr);
}

}  // namespace
