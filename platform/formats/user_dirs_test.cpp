#include "platform/formats/user_dirs.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorb {
namespace {

TEST(UserDirsTest, TheFirstValidDesktopLineNamesTheFolder) {
  struct Case {
    const char* text;
    std::optional<std::string> desktop;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      // What xdg-user-dirs-update writes.
      {"# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       "/home/ilse/Desktop"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},  // an absolute path; no line end at the end
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/ilse"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/ilse"},
      {"XDG_DESKTOP_DIR=\"/srv/desk///\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"/\"\n", "/"},
      {"XDG_DESKTOP_DIR=\"$HOME/Mein Tisch\"\n", "/home/ilse/Mein Tisch"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\r\n", "/home/ilse/Schreibtisch"},  // CR LF
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"  \r\n", "/home/ilse/Desk"},
      {"  \tXDG_DESKTOP_DIR=\"$HOME/Desk\"\n", "/home/ilse/Desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/B\\\"ro \\$1 \\\\ \\`x\\`\"\n", "/home/ilse/B\"ro $1 \\ `x`"},  // escapes
      {"XDG_DESKTOP_DIR=\"/a/$HOME/b\"\n", "/a/$HOME/b"},  // $HOME counts at the start only
      {"XDG_DESKTOP_DIR=\"$HOME/$HOME\"\n", "/home/ilse/$HOME"},
      {"XDG_DESKTOP_DIR=\"\\$HOME/x\"\n", none},  // an escaped $HOME is a relative name
      // The first valid line wins; lines that are not valid are passed over.
      {"XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", "/home/ilse/one"},
      {"XDG_DESKTOP_DIR=\"relative\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", none},
      {"XDG_DESKTOP_DIR=relative\n", none},
      {"XDG_DESKTOP_DIR=$HOME/Desk\n", none},       // no quotes
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\n", none},     // no closing quote
      {"XDG_DESKTOP_DIR=\"/srv/desk\\\"\n", none},  // the closing quote is escaped
      {"XDG_DESKTOP_DIR=\"\"\n", none},
      {"XDG_DESKTOP_DIR=\"$HOMEDesk\"\n", none},  // no folder under the home, nor an absolute path
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\" # mine\n", none},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"b\"\n", none},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\t\n", "/home/ilse/Desk"},  // a tab is a blank too
      {"XDG_DESKTOP_DIR = \"$HOME/Desk\"\n", none},
      {"xdg_desktop_dir=\"$HOME/Desk\"\n", none},
      {"#XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", none},
      {"XDG_DESKTOP_DIRX=\"$HOME/Desk\"\n", none},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", none},
      {"", none},
      {"\n\n   \n", none},
      // A control character is no part of a folder's name, escaped or not.
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\r[korvimbale]\rAUTORUN=1\"\n", none},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\\\r\"\n", none},
      {"XDG_DESKTOP_DIR=\"$HOME/De\tsk\"\n", none},
      {"XDG_DESKTOP_DIR=\"$HOME/De\x1bsk\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadUserDirsDesktop(c.text, "/home/ilse"), c.desktop) << "\"" << c.text << "\"";
  }
}

// A NUL inside the text is a control character like any other, and ends no line early.
TEST(UserDirsTest, ANulIsNoPartOfAFolderName) {
  using namespace std::string_view_literals;
  EXPECT_EQ(ReadUserDirsDesktop("XDG_DESKTOP_DIR=\"/srv/de\0sk\"\n"sv, "/home/ilse"), std::nullopt);
  EXPECT_EQ(ReadUserDirsDesktop("\0\nXDG_DESKTOP_DIR=\"/srv/desk\"\n"sv, "/home/ilse"), "/srv/desk");
}

}  // namespace
}  // namespace quorb
