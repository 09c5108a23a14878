// The launcher against nginx, the server and cache operators put in front of kt.ini: a file kept
// gzip-encoded beside the plain one, a page sent with 200 in its place, and a cache that holds an
// old copy. nginx runs unprivileged on the tests' port, from a folder of the test's own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/messages.h"
#include "tests/support/wait.h"

namespace quorb::testing {
namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";

// nginx in the foreground, a child of the test, with the `servers` blocks given and every
// request's target, no-cache headers, encoding asked for and sent, and status in access.log.
class NginxServer {
 public:
  NginxServer(const std::string& folder, const std::string& servers) : m_folder(folder) {
    for (const char* sub : {"", "/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi"}) MakeDirs(folder + sub);
    // As root its workers would become "nobody", who may not read the test's folder.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    const std::string conf = folder + "/nginx.conf";
    WriteFile(conf, user + "daemon off;\nworker_processes 1;\npid " + folder + "/nginx.pid;\nerror_log " + folder +
                        "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                        "  types { text/plain ini; text/html html; application/octet-stream exe; }\n"
                        "  log_format fetch '$request_uri cache-control=\"$http_cache_control\" "
                        "pragma=\"$http_pragma\" accept-encoding=\"$http_accept_encoding\" "
                        "content-encoding=\"$sent_http_content_encoding\" $status';\n"
                        "  access_log " +
                        access_log() + " fetch;\n  keepalive_timeout 0;\n  client_body_temp_path " + folder +
                        "/body;\n  proxy_temp_path " + folder + "/proxy;\n  fastcgi_temp_path " + folder +
                        "/fastcgi;\n  uwsgi_temp_path " + folder + "/uwsgi;\n  scgi_temp_path " + folder + "/scgi;\n" +
                        servers + "}\n");
    m_pid =
        StartProcess({kNginx, "-p", folder, "-e", folder + "/error.log", "-c", conf}, {"PATH=/usr/bin:/bin"}, -1, -1);
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }

  // Whether it answers on loopback `port` within ten seconds.
  [[nodiscard]] bool ListensOn(std::uint16_t port) const {
    return WaitFor(
        [&] {
          const int fd = ConnectLoopback(port);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        std::chrono::seconds(10));
  }
  // Whether its socket file `path` is there within ten seconds.
  [[nodiscard]] static bool SocketAppears(const std::string& path) {
    return WaitFor([&] { return FileExists(path); }, std::chrono::seconds(10));
  }

  [[nodiscard]] std::string access_log() const { return m_folder + "/access.log"; }
  // The access log so far (nginx writes each line as its answer ends).
  [[nodiscard]] std::string Log() const { return FileExists(access_log()) ? ReadFile(access_log()) : ""; }

 private:
  std::string m_folder;
  int m_pid = -1;
};

// The whole answer to a plain GET of `path` on loopback `port`, as a client that asks no cache
// to revalidate sends it.
std::string PlainGet(std::uint16_t port, const std::string& path) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string answer;
  if (SendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, got);
  }
  ::close(fd);
  return answer;
}

class NginxTest : public LauncherTest {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) {
      GTEST_SKIP() << "nginx is not installed (" << kNginx
                   << "): install Debian's nginx-light, as scripts/bootstrap test does";
    }
    LauncherTest::SetUp();
    m_server.reset();  // nginx takes the tests' port
    // nginx's own files in a folder without blanks, which its configuration would have to quote.
    char folder[] = "/tmp/quorb-nginx-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    m_nginxDir = folder;
    m_www = m_nginxDir + "/www";
    MakeDirs(m_www + "/dorvel/kt");
    m_paramFile = m_programFiles + "/Korvimbale/LauncherParam.ini";
    RegisterClient(m_client);  // 1.2.0.1: current for the files below
  }

  // A server block on the tests' port, its root the test's www folder, with `body` inside.
  static std::string Server(const std::string& root, const std::string& body) {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(QUORB_TEST_PORT) + ";\n    root " + root + ";\n" +
           body + "  }\n";
  }

  // The TITLE the client got at its one start, or "" when it did not start.
  std::string StartedTitle() {
    const auto starts = Records("start", 1);
    if (starts.size() != 1) return "";
    const std::size_t at = starts[0].find("\r\nTITLE=");
    if (at == std::string::npos) return "(no TITLE)";
    return starts[0].substr(at + 8, starts[0].find("\r\n", at + 8) - at - 8);
  }

  void TearDown() override {
    if (!m_nginxDir.empty()) std::filesystem::remove_all(m_nginxDir);
    LauncherTest::TearDown();
  }

  // Where nginx keeps its configuration, logs, sockets and the files it serves.
  [[nodiscard]] std::string Nginx(const std::string& relative) const { return m_nginxDir + "/" + relative; }

  std::string m_nginxDir;
  std::string m_www;
  std::string m_paramFile;
};

TEST_F(NginxTest, AFileThatGzipStaticAlwaysSendsEncodedIsReadDecoded) {
  const std::string params = "[PARAM]\r\nTITLE=from kt.ini.gz\r\nQUORBVERSION=1,2,0,1\r\n";
  WriteFile(m_www + "/dorvel/kt/kt.ini", params);
  WriteFile(m_www + "/dorvel/kt/kt.ini.gz", Gzip(params));
  const NginxServer nginx(Nginx("nginx"), Server(m_www, "    gzip_static always;\n"));
  ASSERT_TRUE(nginx.ListensOn(QUORB_TEST_PORT)) << ReadFile(Nginx("nginx/error.log"));

  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(StartedTitle(), "from kt.ini.gz");
  EXPECT_EQ(ReadFile(m_paramFile), params);
  EXPECT_NE(nginx.Log().find("/dorvel/kt/kt.ini cache-control=\"no-cache\""), std::string::npos) << nginx.Log();
  EXPECT_NE(nginx.Log().find("content-encoding=\"gzip\" 200"), std::string::npos) << nginx.Log();
}

TEST_F(NginxTest, AnHtmlPageSentWith200ForTheParameterFileStartsNothingAndChangesNothing) {
  const std::string good = "[PARAM]\r\nTITLE=last good\r\nQUORBVERSION=1,2,0,1\r\n";
  MakeDirs(m_programFiles + "/Korvimbale");
  WriteFile(m_paramFile, good);
  // What a captive portal answers for any URL.
  const NginxServer nginx(Nginx("nginx"),
                          Server(m_www,
                                 "    location / {\n      default_type text/html;\n      return 200 "
                                 "'<!DOCTYPE html><html><head><title>Guest Wi-Fi</title></head>"
                                 "<body><form>Accept the terms to go on</form></body></html>';\n    }\n"));
  ASSERT_TRUE(nginx.ListensOn(QUORB_TEST_PORT)) << ReadFile(Nginx("nginx/error.log"));

  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.err, kFetchFailedLine);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ReadFile(m_paramFile), good) << "LauncherParam.ini changed";
  EXPECT_TRUE(Records("start", 0).empty()) << "a client started";
  EXPECT_NE(nginx.Log().find("/dorvel/kt/kt.ini "), std::string::npos) << nginx.Log();
}

TEST_F(NginxTest, BehindACacheThatHoldsAnOldFileTheRunGetsTheNewOne) {
  // The origin on a socket of its own; the cache in front of it on the tests' port keeps a 200
  // for an hour, whatever the origin says, and asks the origin again for a request that says
  // no-cache.
  const std::string origin_socket = Nginx("origin.sock");
  const NginxServer origin(Nginx("origin"), "  server {\n    listen unix:" + origin_socket + ";\n    root " + m_www +
                                                ";\n    add_header Cache-Control \"max-age=3600\";\n  }\n");
  ASSERT_TRUE(NginxServer::SocketAppears(origin_socket)) << ReadFile(Nginx("origin/error.log"));
  const std::string cache = Nginx("cache");
  MakeDirs(cache + "/store");
  const NginxServer front(cache,
                          "  proxy_cache_path " + cache + "/store keys_zone=params:1m;\n" +
                              "  map $http_cache_control $revalidate {\n    default \"\";\n    ~*no-cache 1;\n  }\n" +
                              Server(m_www, "    location / {\n      proxy_pass http://unix:" + origin_socket +
                                                ";\n      proxy_cache params;\n      proxy_cache_valid 200 1h;\n"
                                                "      proxy_cache_bypass $revalidate;\n"
                                                "      add_header X-Cache-Status $upstream_cache_status;\n    }\n"));
  ASSERT_TRUE(front.ListensOn(QUORB_TEST_PORT)) << ReadFile(cache + "/error.log");

  // Last week's file reaches the cache through a plain request, and is what it hands out from then on.
  const std::string old_params = "[PARAM]\r\nTITLE=last week\r\nQUORBVERSION=1,2,0,1\r\n";
  WriteFile(m_www + "/dorvel/kt/kt.ini", old_params);
  ASSERT_NE(PlainGet(QUORB_TEST_PORT, kParamPath).find("TITLE=last week"), std::string::npos);
  const std::string new_params = "[PARAM]\r\nTITLE=published today\r\nQUORBVERSION=1,2,0,1\r\n";
  WriteFile(m_www + "/dorvel/kt/kt.ini", new_params);
  const std::string cached = PlainGet(QUORB_TEST_PORT, kParamPath);
  ASSERT_NE(cached.find("TITLE=last week"), std::string::npos) << cached;
  ASSERT_NE(cached.find("X-Cache-Status: HIT"), std::string::npos) << cached;

  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(StartedTitle(), "published today");
  EXPECT_EQ(ReadFile(m_paramFile), new_params);
  // The origin saw the launcher's request, and what it asked of the caches on the way.
  EXPECT_NE(origin.Log().find("/dorvel/kt/kt.ini cache-control=\"no-cache\" pragma=\"no-cache\""), std::string::npos)
      << origin.Log();
}

}  // namespace
}  // namespace quorb::testing
