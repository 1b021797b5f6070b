#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "config/loopback.hpp"
#include "config/permissions.hpp"
#include "config/policy.hpp"

namespace tallowmarch::app {
namespace {

TEST(LoopbackHttp, OnlyTheThreeLoopbackHostsWithAPortAtMost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost", true},
      {"http://localhost/", true},
      {"http://localhost:8080", true},
      {"http://localhost:8080/device?x=1", true},
      {"http://localhost?x", true},
      {"http://localhost#top", true},
      {"http://localhost:", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:40123/app/latest.json", true},
      {"http://[::1]:8080/", true},
      {"http://[::1]", true},
      {"https://localhost/", false},
      {"HTTP://localhost/", false},
      {"http://LOCALHOST/", false},
      {"http://localhost.example.net/", false},
      {"http://localhost@example.net/", false},
      {"http://localhost:8080@example.net/", false},
      {"http://localhost:80x/", false},
      {"http://127.0.0.1.example.net/", false},
      {"http://127.0.0.10/", false},
      {"http://user@127.0.0.1/", false},
      {"http://[::1]x/", false},
      {"http://[::2]/", false},
      {"http://example.net/", false},
      {"ftp://localhost/", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_http(url), loopback) << url;
}

TEST(ContentSecurityPolicy, IsTheFourDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src tallowmarch:");
}

TEST(ContentSecurityPolicy, ServedFormAddsScriptSourcesAfterTheConfiguredOnes) {
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(served_content_security_policy(hashes),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src tallowmarch:; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'");
  EXPECT_EQ(served_content_security_policy({}), content_security_policy() + "; script-src 'self'");
}

TEST(Permissions, TableGrantsEachCommandOnceToTheMainWindow) {
  const auto table = permission_table();
  EXPECT_EQ(table.size(), 93u);
  std::vector<std::string_view> seen;
  for (const Permission& p : table) {
    EXPECT_EQ(p.window, "main") << p.command;
    EXPECT_EQ(std::ranges::count(seen, p.command), 0) << p.command << " listed twice";
    seen.push_back(p.command);
  }
}

struct Call {
  std::string_view command;
  std::string_view window;
  std::string_view page;
  bool allowed;
};

TEST(Permissions, CheckAdmitsOnlyListedCommandsFromTheLocalPageInMain) {
  const Call calls[] = {
      {"app.version", "main", "tallowmarch://localhost/index.html", true},
      {"dialog.open", "main", "tallowmarch://localhost/index.html", true},
      {"event.listen", "main", "tallowmarch://localhost", true},
      {"window.is_visible", "main", "tallowmarch://localhost/", true},
      // never granted: updater, opener, autostart, window changes, other dialogs
      {"updater.check", "main", "tallowmarch://localhost/index.html", false},
      {"opener.open_url", "main", "tallowmarch://localhost/index.html", false},
      {"autostart.enable", "main", "tallowmarch://localhost/index.html", false},
      {"window.show", "main", "tallowmarch://localhost/index.html", false},
      {"window.close", "main", "tallowmarch://localhost/index.html", false},
      {"dialog.save", "main", "tallowmarch://localhost/index.html", false},
      {"", "main", "tallowmarch://localhost/index.html", false},
      // a listed command from anywhere else
      {"app.version", "other", "tallowmarch://localhost/index.html", false},
      {"app.version", "", "tallowmarch://localhost/index.html", false},
      {"app.version", "main", "https://localhost/index.html", false},
      {"app.version", "main", "http://127.0.0.1:1420/", false},
      {"app.version", "main", "tallowmarch://localhost.example/index.html", false},
      {"app.version", "main", "tallowmarch://evil/index.html", false},
      {"app.version", "main", "", false},
  };
  for (const Call& c : calls) {
    auto checked = check_builtin_call(c.command, c.window, c.page);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.command << " " << c.window << " " << c.page;
    if (!c.allowed && !checked) {
      EXPECT_EQ(checked.error(), std::string(c.command) + " not allowed");
    }
  }
}

}  // namespace
}  // namespace tallowmarch::app
