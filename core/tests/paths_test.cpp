// Path equality and order, and paths as text.

#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <compare>

#include "util/utf8.hpp"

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
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
#if !defined(_WIN32)
    // A POSIX path is its bytes.
    EXPECT_EQ(lossy_text(c.bytes), c.text);
#endif
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text);
  }
  EXPECT_EQ(quoted("/a\\b\"c"), R"("/a\\b\"c")");
}

#if defined(_WIN32)
TEST(Paths, WindowsPathsAsTextAndByComponent) {
  // A Windows path is UTF-16 code units; an unpaired surrogate is not text.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy_text(std::filesystem::path(L"C:\\P\u00e4\U0001F600")),
            "C:\\P\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(lossy_text(std::filesystem::path(std::wstring(L"a\xD800"
                                                          L"b"))),
            "a" + fffd + "b");
  EXPECT_EQ(lossy_text(std::filesystem::path(std::wstring(L"\xDC00\xD800"))), fffd + fffd);

  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {L"C:\\a\\b", L"C:/a/b/", std::strong_ordering::equal},  // either separator
      {L"C:a", L"C:\\a", std::strong_ordering::greater},       // the root before a name
      {L"C:\\a", L"D:\\a", std::strong_ordering::less},        // the drive first
      {L"\\\\srv\\share\\a", L"\\\\srv\\share/a", std::strong_ordering::equal},
      {L"\\\\srv\\share\\a", L"\\\\srv\\other\\a", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_compare(c.a, c.b), c.order) << lossy_text(c.a) << " vs " << lossy_text(c.b);
    EXPECT_EQ(paths_equal(c.a, c.b), c.order == std::strong_ordering::equal);
  }
}
#endif
