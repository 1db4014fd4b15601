/*
 * Tests links::open against a fake desktop opener and a capture of the links log target, and
 * log_form against a table of addresses. The fixture takes the process-wide FakeOpener instance
 * and captures log lines for kLogTarget. The checks cover both the strings handed to the opener
 * and that each log line carries only the scheme and host.
 */
#include "app/links/links.h"

#include <memory>

#include <gtest/gtest.h>

#include "app/testing/fake_opener.h"
#include "base/testing/log_lines.h"

namespace {


class LinksOpenTest : public ::testing::Test {
 protected:
  apptest::FakeOpener& opener_ = apptest::FakeOpener::instance();
  logtest::LogLines log_{links::kLogTarget};
};

TEST_F(LinksOpenTest, HandsTheSerializationToTheDefaultHandlerAndLogsSchemeAndHostOnly) {
  // Surrounding spaces are trimmed, and the scheme and host are lowercased, while the path and
  // query keep their case.
  ASSERT_TRUE(links::open("  HTTPS://Example.TEST/Private?q=secret  "));
  EXPECT_EQ(opener_.opened(1), (std::vector<std::string>{"https://example.test/Private?q=secret"}));
  ASSERT_TRUE(links::open("tel:+1(555)-12.3"));
  EXPECT_EQ(opener_.opened(2).back(), "tel:+1(555)-12.3");
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "info enlace abierto (https://example.test) con el sistema",
                              "info enlace abierto (tel:) con el sistema"}));
}

TEST_F(LinksOpenTest, ARefusedTextFailsWithUrlAndLogsNothing) {
  // One refused text per rule: a scheme outside the allowed set, the join scheme, a user name on a
  // web link, and an empty text.
  for (auto text : {"file:///etc/passwd", "vokra://join#a", "https://u@h.example", ""}) {
    auto r = links::open(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "url");
  }
  EXPECT_TRUE(log_.lines().empty());
  // Within a short wait, no refused text may have reached the opener.
  EXPECT_TRUE(opener_.opened(1, std::chrono::milliseconds(200)).empty());
}

TEST_F(LinksOpenTest, ASchemeWithoutHandlerAnswersTheSystemsTextAndWarns) {
  // mailto: passes parse_openable, so this failure comes from the launch, and the warning shows
  // only the scheme-only form.
  auto r = links::open("mailto:someone@mail.example");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0], "warning enlace sin abrir (mailto:): " + r.error().message());
}

struct LogFormCase {
  const char* url;
  const char* form;
};
class LogFormTest : public ::testing::TestWithParam<LogFormCase> {};
TEST_P(LogFormTest, SchemeAndHostOrSchemeAlone) {
  EXPECT_EQ(links::log_form(*links::Url::parse(GetParam().url)), GetParam().form);
}
// Port, path, query and fragment are dropped; an IPv6 host keeps its brackets and a mixed-case
// host is lowercased.
INSTANTIATE_TEST_SUITE_P(Table, LogFormTest, ::testing::Values(
    LogFormCase{"https://Example.test:8443/a?b#c", "https://example.test"},
    LogFormCase{"mailto:a@b.c", "mailto:"}, LogFormCase{"tel:+15551234", "tel:"},
    LogFormCase{"http://[::1]/", "http://[::1]"}));

}  // namespace
