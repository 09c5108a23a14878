#include "download/download_dlg.h"

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/http_server.h"

namespace quorb {
namespace {

using testing::HttpResponse;
using testing::LoopbackHttpServer;

class DownloadToFileTest : public ::testing::Test {
 protected:
  // Downloads `url` into `file` (default: a fresh path in the temp folder) through an object
  // that is never shown.
  BOOL Download(const std::string& url, const std::string& file) {
    CQuorbDownloadDlg dlg(nullptr);
    std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", url.c_str());
    std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", file.c_str());
    return dlg.DownloadToFile();
  }

  static HttpResponse Body(std::string body, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  testing::ScopedTempDir dir_;
  LoopbackHttpServer server_;
};

TEST_F(DownloadToFileTest, StoresExactlyTheBody) {
  std::string binary;
  for (int i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7);
  server_.Route("/bin", Body(binary));
  server_.Route("/empty", Body(""));
  const std::string file = dir_.Join("out");
  ASSERT_TRUE(Download(server_.Url("/bin"), file));
  EXPECT_TRUE(testing::ReadFile(file) == binary);
  ASSERT_TRUE(Download(server_.Url("/empty"), file));
  EXPECT_EQ(testing::ReadFile(file), "");
}

TEST_F(DownloadToFileTest, OnlyAFinal2xxAfterAllowedRedirectsCounts) {
  server_.Route("/file", Body("the file"));
  server_.Route("/missing", Body("<html>404</html>", 404));
  server_.Route("/broken", Body("<html>500</html>", 500));
  server_.Redirect("/hop", "/file");
  server_.Redirect("/loop", "/loop");
  server_.Redirect("/to-file-scheme", "file:///etc/passwd");
  server_.Redirect("/to-ftp", "ftp://127.0.0.1/x");
  for (int i = 1; i <= 6; ++i) {
    server_.Redirect("/chain" + std::to_string(i), i == 6 ? "/file" : "/chain" + std::to_string(i + 1));
  }
  HttpResponse no_location = Body("", 302);
  server_.Route("/302-without-location", no_location);
  HttpResponse short_body = Body("cut");
  short_body.mode = HttpResponse::Mode::kShortBody;
  server_.Route("/short", short_body);

  struct Case {
    const char* path;
    BOOL expected;
    const char* content;  // what the file holds afterwards: what arrived last
  };
  const Case cases[] = {
      {"/file", TRUE, "the file"},
      {"/hop", TRUE, "the file"},            // the redirect's own body is not kept
      {"/chain2", TRUE, "the file"},         // five redirects
      {"/chain1", FALSE, "moved"},                // six
      {"/loop", FALSE, "moved"},
      {"/missing", FALSE, ""},               // an error page is no download
      {"/broken", FALSE, ""},
      {"/to-file-scheme", FALSE, "moved"},
      {"/to-ftp", FALSE, "moved"},
      {"/302-without-location", FALSE, ""},
      {"/short", FALSE, "cut"},              // a body shorter than its length
  };
  for (const Case& c : cases) {
    const std::string file = dir_.Join("out");
    testing::WriteFile(file, "previous content");
    EXPECT_EQ(Download(server_.Url(c.path), file), c.expected) << c.path;
    EXPECT_EQ(testing::ReadFile(file), c.content) << c.path;
  }
}

TEST_F(DownloadToFileTest, FailuresBeforeAnyTransfer) {
  // A port on which nothing listens: take one, then let it go.
  std::string refused_url;
  {
    LoopbackHttpServer gone;
    refused_url = gone.Url("/x");
  }
  const std::string file = dir_.Join("out");
  struct Case {
    std::string url;
    std::string file;
    bool file_left;
  };
  const Case cases[] = {
      {"", file, true},                         // empty URL: the file is created empty
      {"FALSE", file, true},                    // the default of a missing setup URL
      {"file:///etc/hostname", file, true},     // only the web
      {refused_url, file, true},
      {server_.Url("/x"), dir_.Join("no such folder/out"), false},
  };
  for (const Case& c : cases) {
    ::unlink(file.c_str());
    const std::size_t requests_before = server_.Requests().size();
    EXPECT_FALSE(Download(c.url, c.file)) << c.url;
    EXPECT_EQ(testing::FileExists(c.file), c.file_left) << c.url;
    if (c.file_left) {
      EXPECT_EQ(testing::ReadFile(c.file), "") << c.url;
    }
    EXPECT_EQ(server_.Requests().size(), requests_before) << c.url;
  }
}

TEST_F(DownloadToFileTest, AnObjectThatIsNeverShownStartsEmpty) {
  CQuorbDownloadDlg dlg(nullptr);
  EXPECT_STREQ(dlg.m_szTitle, "");
  EXPECT_STREQ(dlg.m_szUrl, "");
  EXPECT_STREQ(dlg.m_szFilePath, "");
  EXPECT_FALSE(dlg.DownloadToFile());
}

}  // namespace
}  // namespace quorb
