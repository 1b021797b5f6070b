/*
 * Checks the semantic-version parser and its two orderings against the standard's grammar and
 * precedence rules, and checks that the running version, the version constant and the page
 * package's version agree. Valid texts must parse into the expected parts and print back as the
 * same text, and invalid ones must fail with an error that names the text and the fault.
 * compare_precedence ignores build metadata, while the relational operators fall back to build
 * metadata once precedence ties.
 */
#include "config/version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/identity.hpp"

namespace tallowmarch::app {
namespace {

// A text that must parse, with the parts it must yield in the brace order the cases use: major,
// minor, patch, pre-release identifiers, then build identifiers.
struct Valid {
  std::string text;
  SemVer parsed;
};

// The page shows the version the program answers with; its package.json
// must not tell another one.
TEST(Version, ThePagePackageCarriesTheProgramVersion) {
  std::ifstream file(PAGE_PACKAGE_JSON);
  ASSERT_TRUE(file) << PAGE_PACKAGE_JSON;
  // With exceptions off, the third argument, bad JSON yields a discarded value instead of
  // throwing, and the object check below turns that into a failure naming the file.
  const auto package = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(package.is_object()) << PAGE_PACKAGE_JSON;
  // A missing "version" key reads as the empty string, so it fails the comparison instead of
  // throwing.
  EXPECT_EQ(package.value("version", ""), kVersion);
}

TEST(SemVerParse, AcceptsTheGrammar) {
  // The largest accepted major number is the 64-bit unsigned maximum, while a numeric pre-release
  // identifier of any length is kept as text.
  const std::vector<Valid> cases = {
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"0.2.0-beta.1", {0, 2, 0, {"beta", "1"}, {}}},
      {"1.2.3", {1, 2, 3, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
       {1, 0, 0, {"alpha-a", "b-c-somethinglong"}, {"build", "1-aef", "1-its-okay"}}},
      {"1.0.0-0A.is.legal", {1, 0, 0, {"0A", "is", "legal"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0+0.build.001", {1, 0, 0, {}, {"0", "build", "001"}}},
      {"1.0.0--", {1, 0, 0, {"-"}, {}}},
      {"1.0.0-rc.1+build.123", {1, 0, 0, {"rc", "1"}, {"build", "123"}}},
      // The examples of the semantic-versioning standard's pre-release and build rules.
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-x.7.z.92", {1, 0, 0, {"x", "7", "z", "92"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-alpha+001", {1, 0, 0, {"alpha"}, {"001"}}},
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
      {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, {}, {"21AF26D3----117B344092BD"}}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}, {}}},
      {"1.0.0-99999999999999999999999", {1, 0, 0, {"99999999999999999999999"}, {}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semver(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
    EXPECT_EQ(*parsed, c.parsed) << c.text;
    // Printing must give back the exact text, so build identifiers such as "001" keep their
    // leading zeros.
    EXPECT_EQ(to_string(*parsed), c.text);
  }
}

TEST(SemVerParse, RejectsTextsOutsideTheGrammar) {
  // Each case breaks one rule: too few or too many parts, surrounding text or spaces, leading
  // zeros in numbers or numeric pre-release identifiers, empty identifiers, characters other than
  // ASCII letters, digits and hyphens, a second '+', or a major number one past the 64-bit
  // maximum.
  const std::vector<std::string> cases = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+b",
      "1.2.3-alpha.",
      "1.2.3-.alpha",
      "1.2.3-a..b",
      "1.2.3-01",
      "1.2.3-beta.01",
      "1.2.3+a..b",
      "1.2.3-a_b",
      "1.2.3+é",
      "1..3",
      "-1.2.3",
      "1.2.-3",
      "a.b.c",
      "1.2.3-beta+b+c",
      "18446744073709551616.0.0",
  };
  for (const auto& text : cases) {
    auto parsed = parse_semver(text);
    // gtest builds the streamed message only when the expectation fails, that is when `parsed`
    // holds a value, so `*parsed` is only read then.
    EXPECT_FALSE(parsed) << '"' << text << "\" parsed as " << to_string(*parsed);
  }
}

TEST(SemVerParse, ErrorNamesTheTextAndTheFault) {
  auto parsed = parse_semver("1.02.3");
  ASSERT_FALSE(parsed);
  // The error quotes the whole text and names which number holds the leading zero.
  EXPECT_EQ(parsed.error().display(),
            "invalid version \"1.02.3\": leading zero in the minor number");
}

// For texts the test relies on being valid: a failure is recorded and a default SemVer is
// returned, so the calling test carries on.
SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVerOrder, FollowsPrecedenceInAscendingOrder) {
  const std::vector<std::string_view> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "2.1.0",
      "2.1.1",
      "10.0.0",
  };
  // Checking each neighbouring pair is enough: if every entry is below the next one, the whole
  // list is ascending.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(std::is_lt(compare_precedence(v(ascending[i]), v(ascending[i + 1]))))
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemVerOrder, BuildMetadataBreaksTiesOnlyAfterPrecedence) {
  // compare_precedence reports equal whenever only build metadata differs, including when one side
  // has none.
  EXPECT_TRUE(std::is_eq(compare_precedence(v("1.0.0+a"), v("1.0.0+b"))));
  EXPECT_TRUE(std::is_eq(compare_precedence(v("1.0.0"), v("1.0.0+a"))));
  EXPECT_TRUE(std::is_eq(compare_precedence(v("1.0.0-alpha+001"), v("1.0.0-alpha"))));
  EXPECT_TRUE(std::is_eq(compare_precedence(v("1.0.0+20130313144700"), v("1.0.0"))));
  EXPECT_TRUE(std::is_eq(compare_precedence(v("1.0.0-beta+exp.sha.5114f85"), v("1.0.0-beta"))));
  // The operators order by precedence first and by build metadata after it: no metadata sorts
  // before any, numeric build identifiers compare by value (2 before 10), and "01" and "1" stay
  // different.
  EXPECT_LT(v("1.0.0"), v("1.0.0+a"));
  EXPECT_LT(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_LT(v("1.0.0+2"), v("1.0.0+10"));
  EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));
  // A pre-release stays below its release whatever metadata either side carries.
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
  EXPECT_EQ(v("1.0.0-rc.1+b.2"), v("1.0.0-rc.1+b.2"));
}

TEST(RunningVersion, IsTheIdentityVersionAndOlderThanItsSuccessors) {
  auto running = running_version();
  ASSERT_TRUE(running) << running.error().display();
  EXPECT_EQ(to_string(*running), kVersion);
  // Together these place the running version at or above 0.2.0-beta.1 and below 0.2.0-beta.2, and
  // "alpha" sorts before it as text.
  EXPECT_GT(v("0.2.0-beta.2"), *running);
  EXPECT_GT(v("0.2.0"), *running);
  EXPECT_FALSE(v("0.2.0-beta.1") > *running);
  EXPECT_LT(v("0.2.0-alpha.9"), *running);
}

}  // namespace
}  // namespace tallowmarch::app
