#include "platform/framework.h"

#include <windows.h>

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

TEST(StringTest, LoadsTheResourceStringInTheThreadsCodePage) {
  CString text;
  EXPECT_TRUE(text.LoadString(IDS_UPDATE_FAILED));
  EXPECT_STREQ(text, "Can not download recent version.");
  EXPECT_TRUE(text.LoadString(IDS_DOWNLOADING));
  EXPECT_STREQ(text, "Downloading recent version.");
  EXPECT_FALSE(text.LoadString(100));
  EXPECT_TRUE(text.IsEmpty());
}

TEST(StringTest, TheSystemPicksTheLanguageAndTheTextBecomesItsCodePage) {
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
    SetThreadUILanguage(c.language);
    SetThreadLocale(MAKELCID(c.language, SORT_DEFAULT));
    CString text;
    EXPECT_TRUE(text.LoadString(IDS_UPDATE_FAILED)) << c.language;
    // CP_THREAD_ACP follows the thread's locale: 949 for Korean, 936 for Chinese.
    EXPECT_EQ(std::string(text), Ansi(c.expected, CP_THREAD_ACP)) << c.language;
  }
  SetThreadUILanguage(ui);
  SetThreadLocale(locale);
}

TEST(AppTest, TheApplicationIsTheOneObjectAndNamesNothingItself) {
  EXPECT_EQ(AfxGetApp(), &g_app);
  // Without AfxWinMain (a test program has its own entry) nothing derived the name yet.
  EXPECT_EQ(g_app.m_pszAppName, nullptr);
}

}  // namespace
