/*
 * Checks how the webview's navigation hooks split addresses between the webview and the outside
 * opener. lib::on_navigation keeps the in-app scheme and about:blank and refuses the rest. http
 * and https addresses go to the fake opener, and a file address opens nowhere. lib::on_new_window
 * sends outside addresses to the opener and refuses even the in-app page. The log names only the
 * origin or scheme, never the path or the query.
 */
#include "app/lib/navigation.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/links/links.h"
#include "app/testing/fake_opener.h"
#include "base/testing/log_lines.h"

namespace {

class NavigationTest : public ::testing::Test {
 protected:
  // opener_ comes from instance(), so it is one shared fake for the whole process rather than one
  // per test.
  apptest::FakeOpener& opener_ = apptest::FakeOpener::instance();
  logtest::LogLines log_{links::kLogTarget};
};

TEST_F(NavigationTest, TheWebviewsRoadsOpenOutsideAndLogOnlyTheScheme) {
  // The result is dereferenced without a check, so each address given here must parse.
  auto nav = [](std::string_view text) { return lib::on_navigation(*links::Url::parse(text)); };
  EXPECT_TRUE(nav("vokra-ui://localhost/index.html"));
  EXPECT_TRUE(nav("about:blank"));
  EXPECT_FALSE(nav("https://example.test/x?q=1"));
  EXPECT_FALSE(nav("http://localhost:8080/"));
  EXPECT_FALSE(nav("file:///etc/passwd"));
  // Not even the application's own page opens in a second window.
  lib::on_new_window(*links::Url::parse("vokra-ui://localhost/index.html"));
  lib::on_new_window(*links::Url::parse("https://example.test/y"));
  auto opened = opener_.opened(3);
  // The opened addresses come from worker threads in no fixed order, so they are sorted before the
  // comparison.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://localhost:8080/", "https://example.test/x?q=1",
                                              "https://example.test/y"}));
  // The workers log after their handler started; the fixture's sink must outlive those lines.
  auto opened_lines = [&] {
    const auto now = log_.lines();
    return std::count_if(now.begin(), now.end(), [](const std::string& l) {
      return l.find("enlace abierto") != std::string::npos;
    });
  };
  // Waits at most 250 × 20 ms = 5 s for three "enlace abierto" lines, one for each address the
  // opener received. It stops as soon as all three have arrived.
  for (int i = 0; i < 250 && opened_lines() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto lines = log_.lines();
  // The workers' lines land at unpredictable places in the log, so they are dropped here. What
  // remains are the handlers' own lines, in call order.
  std::erase_if(lines, [](const std::string& l) { return l.find("enlace abierto") != std::string::npos; });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "info navegación hacia fuera (https://example.test): al navegador",
                       "info navegación hacia fuera (http://localhost): al navegador",
                       "warning navegación bloqueada: file",
                       "warning ventana nueva bloqueada: vokra-ui",
                       "info ventana nueva hacia fuera (https://example.test): al navegador"}));
}

}  // namespace
