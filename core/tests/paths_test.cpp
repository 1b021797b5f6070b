// Path equality and order, and paths as text.

#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <compare>

using namespace tallowmarch::util;

TEST(Paths, EqualityAndOrderGoByComponent) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"/a/b/", "/a/b", std::strong_ordering::equal},      // trailing separator
      {"/a//b", "/a/b", std::strong_ordering::equal},      // repeated separator
      {"a/./b", "a/b", std::strong_ordering::equal},       // inner "."
      {"/a/B", "/a/b", std::strong_ordering::less},        // no case folding
      {"/a", "/a/b", std::strong_ordering::less},          // leading part first
      {"/a/b", "/a-b", std::strong_ordering::less},        // not text order: '/' > '-'
      {"/\xC3\xA4", "/z", std::strong_ordering::greater},  // by code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(path_compare(c.a, c.b), c.order);
    EXPECT_EQ(path_compare(c.b, c.a), 0 <=> c.order);
    EXPECT_EQ(paths_equal(c.a, c.b), c.order == std::strong_ordering::equal);
  }
}

TEST(Paths, LossyTextReplacesEachIllFormedPart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain/\xC3\xA4", "plain/\xC3\xA4"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE0\x80z", fffd + fffd + "z"},      // overlong: each byte on its own
      {"\xF0\x90\x80", fffd},                // truncated: one for the whole
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate is not text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_text(c.bytes), c.text);
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text);
  }
  EXPECT_EQ(quoted("/a\\b\"c"), R"("/a\\b\"c")");
}
