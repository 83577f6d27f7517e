// The texts of the reports for machines: names made safe as UTF-8 and back, label values of the
// metrics, and times.
#include <gtest/gtest.h>

#include <string>

#include "report/metrics_file.h"
#include "report/safe_text.h"

namespace {

TEST(SafeName, ValidUtf8StaysAndAnyBytesComeBack) {
  struct Case {
    std::string bytes;
    bool escaped;
    std::string safe;
  } cases[] = {
      {"/srv/base/a.dbt", false, "/srv/base/a.dbt"},
      {"/srv/данные/a\\b.dbt", false, "/srv/данные/a\\b.dbt"},  // valid: a backslash stays
      {"caf\xe9.dbt", true, "caf\\xe9.dbt"},                    // a 1252 name
      {"\xc4\xe0\xed\xed\xfb\\x", true, "\\xc4\\xe0\\xed\\xed\\xfb\\\\x"},  // 1251, backslash
      {"\xc0\xaf", true, "\\xc0\\xaf"},                                     // overlong '/'
      {"\xed\xa0\x80", true, "\\xed\\xa0\\x80"},                            // a surrogate
      {"\xf4\x90\x80\x80", true, "\\xf4\\x90\\x80\\x80"},                   // above U+10FFFF
      {"ok\xd0", true, "ok\\xd0"},                                          // cut sequence
      {"\xd0\xb4\xff", true, "\xd0\xb4\\xff"},  // valid sequences stay beside escaped bytes
      {std::string("a\0b\n", 4), false, std::string("a\0b\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.safe);
    bool escaped = !c.escaped;
    const std::string safe = report::SafeName(c.bytes, escaped);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(safe, c.safe);
    EXPECT_EQ(report::UnescapeName(safe, escaped), c.bytes);
  }
}

TEST(MetricsText, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  EXPECT_EQ(report::LabelValue("/a/b.dbt"), "/a/b.dbt");
  EXPECT_EQ(report::LabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
}

TEST(Rfc3339, UtcWithMilliseconds) {
  EXPECT_EQ(report::Rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(report::Rfc3339(1798230433.1234), "2026-12-25T20:27:13.123Z");
  EXPECT_EQ(report::Rfc3339(59.9996), "1970-01-01T00:00:59.999Z");  // never rounds to :60
}

}  // namespace
