// The dialog framework on POSIX: how a template's controls become the window's layout, from
// templates made here and from the launcher's own download dialog.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/formats/resource_data.h"
#include "platform/framework.h"
#include "platform/posix/ui.h"
#include "res/resource.h"

namespace quorb {
namespace {

using Place = DialogControl;

// The place's fields are narrowed to the template's widths. The title is always named text, empty
// by default.
DialogItemTemplate Item(ResourceId window_class, Place place, std::u16string title = u"") {
  DialogItemTemplate item;
  item.id = static_cast<std::uint32_t>(place.id);
  item.x = static_cast<std::int16_t>(place.x_du);
  item.y = static_cast<std::int16_t>(place.y_du);
  item.cx = static_cast<std::int16_t>(place.width_du);
  item.cy = static_cast<std::int16_t>(place.height_du);
  item.window_class = std::move(window_class);
  item.title.is_number = false;
  item.title.text = std::move(title);
  return item;
}

// A class or title given by name, as windres writes names.
ResourceId Named(std::u16string name) {
  ResourceId id;
  id.is_number = false;
  id.text = std::move(name);
  return id;
}

// A class given by number: 0x82 is what the framework takes for a static, and 0x80 serves the
// tests as a control that is no static.
ResourceId Numbered(std::uint16_t number) {
  ResourceId id;
  id.is_number = true;
  id.number = number;
  return id;
}

// An empty Place ({}) stands for a control the layout must not have. Places are compared whole, so
// id, position and size all have to come through unchanged.
TEST(DialogLayoutTest, TheFirstStaticIsTheMessageWithItsOwnTextAndTheSecondTheDetails) {
  const Place first{1000, 7, 7, 137, 20};
  const Place second{1002, 7, 30, 137, 10};
  const Place third{1003, 7, 44, 137, 10};
  const Place bar{1001, 7, 58, 137, 9};
  struct Case {
    const char* what;
    std::vector<DialogItemTemplate> items;
    std::string text;
    Place text_place;
    Place detail_place;
    Place progress_place;
  };
  const Case cases[] = {
      {"three statics by name: the first is the message, the second the details, the third is left",
       {Item(Named(u"STATIC"), first, u"Downloading."), Item(Named(u"STATIC"), second, u"second"),
        Item(Named(u"STATIC"), third, u"third"), Item(Named(u"msctls_progress32"), bar)},
       "Downloading.",
       first,
       second,
       bar},
      {"statics by the class number 0x82, the bar's class in capitals as windres writes it",
       {Item(Numbered(0x82), first, u"Downloading."), Item(Numbered(0x82), second, u"second"),
        Item(Numbered(0x82), third, u"third"), Item(Named(u"MSCTLS_PROGRESS32"), bar)},
       "Downloading.",
       first,
       second,
       bar},
      {"the bar before the texts, and a button among them that is no static",
       {Item(Named(u"msctls_progress32"), bar), Item(Numbered(0x80), {2, 1, 1, 50, 14}, u"Cancel"),
        Item(Named(u"STATIC"), first, u"Downloading."), Item(Named(u"STATIC"), second, u"second")},
       "Downloading.",
       first,
       second,
       bar},
      {"a second static of the message's own id is no detail: the next one is",
       {Item(Named(u"STATIC"), first, u"Downloading."), Item(Named(u"STATIC"), {1000, 0, 0, 5, 5}, u"again"),
        Item(Named(u"STATIC"), third, u"third")},
       "Downloading.",
       first,
       third,
       {}},
      {"a message of id 0 is still the message: the next static is the details, not a second message",
       {Item(Named(u"STATIC"), {0, 7, 7, 137, 20}, u"Downloading."), Item(Named(u"STATIC"), second, u"second")},
       "Downloading.",
       {0, 7, 7, 137, 20},
       second,
       {}},
      {"one static: a message and no details",
       {Item(Named(u"STATIC"), first, u"Only this.")},
       "Only this.",
       first,
       {},
       {}},
      {"no controls at all", {}, "", {}, {}, {}},
  };
  // Every case uses the same caption, size and font, which must pass to the layout as they are;
  // only the items differ.
  for (const Case& c : cases) {
    DialogTemplate dialog;
    dialog.title = u"Caption";
    dialog.cx = 151;
    dialog.cy = 73;
    dialog.font_name = u"MS Shell Dlg";
    dialog.font_points = 9;
    dialog.items = c.items;
    const DialogLayout layout = LayoutOfDialogTemplate(dialog);
    EXPECT_EQ(layout.caption, "Caption") << c.what;
    EXPECT_EQ(layout.width_du, 151) << c.what;
    EXPECT_EQ(layout.height_du, 73) << c.what;
    EXPECT_EQ(layout.font_name, "MS Shell Dlg") << c.what;
    EXPECT_EQ(layout.font_points, 9) << c.what;
    EXPECT_EQ(layout.text, c.text) << c.what;
    EXPECT_EQ(layout.message, c.text_place) << c.what;
    EXPECT_EQ(layout.detail, c.detail_place) << c.what;
    EXPECT_EQ(layout.progress, c.progress_place) << c.what;
  }
}

// A window system that records the layout of the one dialog it is asked for, and whose user
// closes it at once.
class LayoutRecorder final : public UiBackend {
 public:
  // Ignores every change and reports itself visible.
  struct Window final : DialogWindow {
    void SetCaption(const std::string&) override {}
    void SetItemText(int, const std::string&) override {}
    void Show() override {}
    bool IsVisible() override { return true; }
    // Answers Escape at once, so DoModal's first turn calls OnCancel and the dialog ends with
    // IDCANCEL.
    DialogInput WaitForInput(int) override { return DialogInput::kEscape; }
    void SetProgress(int, int) override {}
    void HandlePendingEvents() override {}
  };
  void ShowMessageBox(const std::string&, const std::string&) override {}
  // The window is handed back so that DoModal goes on to its loop instead of returning -1.
  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& made) override {
    layouts.push_back(made);
    return std::make_unique<Window>();
  }
  std::vector<DialogLayout> layouts;
};

// Reads the launcher's real download template from its own resources, through the same path the
// launcher uses.
TEST(DialogLayoutTest, TheDownloadDialogShowsItsMessageItsStatusLineAndItsBar) {
  LayoutRecorder recorder;
  SetUiBackendForTesting(&recorder);
  CDialog dialog(IDD_DOWNLOAD);
  const int result = dialog.DoModal();
  // Removed before any ASSERT can return early, so the backend never keeps pointing at the stack
  // object `recorder`.
  SetUiBackendForTesting(nullptr);
  EXPECT_EQ(result, IDCANCEL);  // Escape, through the framework's OnCancel
  // DoModal must make exactly one window.
  ASSERT_EQ(recorder.layouts.size(), 1u);
  const DialogLayout& layout = recorder.layouts.front();
  EXPECT_EQ(layout.message.id, IDC_DOWNLOAD_MESSAGE);
  EXPECT_FALSE(layout.text.empty());  // the template's own text, until the dialog sets another
  EXPECT_EQ(layout.detail.id, IDC_DOWNLOAD_STATUS);
  EXPECT_EQ(layout.progress.id, IDC_DOWNLOAD_PROGRESS);
  // The status line lies under the message, the bar under both, all inside the dialog.
  EXPECT_GE(layout.detail.y_du, layout.message.y_du + layout.message.height_du);
  EXPECT_GE(layout.progress.y_du, layout.detail.y_du + layout.detail.height_du);
  EXPECT_LE(layout.progress.y_du + layout.progress.height_du, layout.height_du);
}

}  // namespace
}  // namespace quorb
