// Reads the compiled Windows resources (the .res file windres makes from
// app/windows/tallowmarch.rc.in) back with a reader of its own and checks that
// they hold the icon group, the version block and the manifest the program
// ships with, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/identity.hpp"

namespace tallowmarch::app {
namespace {

// Resource type ordinals as Windows numbers them (icon, group icon, version, manifest), and the
// language ID of US English.
constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kRtManifest = 24;
constexpr std::uint16_t kEnglishUs = 1033;

using Bytes = std::span<const std::uint8_t>;

// Little-endian, low byte first: the bytes 0x34 0x12 read as 0x1234. The caller keeps at + 1
// inside the span.
std::uint16_t word_at(Bytes bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Two little-endian words, low word first.
std::uint32_t dword_at(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(word_at(bytes, at)) |
         static_cast<std::uint32_t>(word_at(bytes, at + 2)) << 16;
}

// Rounds up to the next multiple of 4: 13 becomes 16, and 16 stays 16.
constexpr std::size_t align4(std::size_t at) {
  return (at + 3) & ~std::size_t{3};
}

// A resource's type or name: an ordinal, or a UTF-16 string (kept as its code
// units; the names here are ASCII).
using Id = std::variant<std::uint16_t, std::u16string>;

// One record of the .res file: its type and name, the header fields kept here, and a copy of its
// data.
struct Resource {
  Id type;
  Id name;
  std::uint32_t data_version = 0;
  std::uint16_t memory_flags = 0;
  std::uint16_t language = 0;
  std::vector<std::uint8_t> data;
};

// Reads an ordinal (0xFFFF then the number) or a NUL-terminated UTF-16
// string that must end before `end`.
std::expected<Id, std::string> read_id(Bytes bytes, std::size_t& at, std::size_t end) {
  // On success `at` is moved past the id. `end` is the header's end, not the file's.
  if (at + 2 > end) return std::unexpected("the header ends inside a type or name");
  if (word_at(bytes, at) == 0xFFFF) {
    if (at + 4 > end) return std::unexpected("the header ends inside an ordinal");
    const std::uint16_t ordinal = word_at(bytes, at + 2);
    at += 4;
    return ordinal;
  }
  std::u16string text;
  for (;; at += 2) {
    if (at + 2 > end) return std::unexpected("a name runs past its header");
    const std::uint16_t unit = word_at(bytes, at);
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  // Steps over the terminating NUL.
  at += 2;
  return text;
}

// The .res file: RESOURCEHEADER records, each followed by its data; headers
// and records start on DWORD boundaries.
std::expected<std::vector<Resource>, std::string> read_res(Bytes bytes) {
  std::vector<Resource> resources;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // An empty file gives an empty list; each pass reads the record that starts at `at`.
    if (at + 8 > bytes.size()) return std::unexpected("a record ends inside its sizes");
    const std::uint32_t data_size = dword_at(bytes, at);
    const std::uint32_t header_size = dword_at(bytes, at + 4);
    const std::size_t header_end = at + header_size;
    // The data size is checked by subtraction, which cannot wrap because header_end is already
    // known to lie within the file. A header shorter than its own two sizes is refused.
    if (header_size < 8 || header_end > bytes.size() || data_size > bytes.size() - header_end) {
      return std::unexpected("a record runs past the end of the file");
    }
    std::size_t field = at + 8;
    auto type = read_id(bytes, field, header_end);
    if (!type) return std::unexpected(type.error());
    auto name = read_id(bytes, field, header_end);
    if (!name) return std::unexpected(name.error());
    // The fixed fields start on a DWORD boundary after the name and take 16 bytes: data version,
    // memory flags, language, then two more DWORDs that are not kept.
    field = align4(field);
    // Any padding or extra field makes the sizes disagree, and the file is refused.
    if (field + 16 != header_end) return std::unexpected("the header size does not fit its fields");
    Resource resource;
    resource.type = *type;
    resource.name = *name;
    resource.data_version = dword_at(bytes, field);
    resource.memory_flags = word_at(bytes, field + 4);
    resource.language = word_at(bytes, field + 6);
    // Within the file, by the check above.
    const auto data = bytes.subspan(header_end, data_size);
    resource.data.assign(data.begin(), data.end());
    resources.push_back(std::move(resource));
    // The next record starts at the first DWORD boundary after this record's data.
    at = align4(header_end + data_size);
  }
  return resources;
}

// A node of the version resource: wLength, wValueLength, wType (1: text, the
// value's length counted in UTF-16 units), its key, its value and its
// children, each part starting on a DWORD boundary.
struct VersionNode {
  std::string key;
  // Raw bytes; for a text node these are UTF-16 units, usually ending in a NUL.
  std::vector<std::uint8_t> value;
  bool text = false;
  std::vector<VersionNode> children;
};

// Reads the node at `at`. wLength counts the whole node, children included, so it bounds the key,
// the value and every child.
std::expected<VersionNode, std::string> read_version_node(Bytes bytes, std::size_t at) {
  if (at + 6 > bytes.size()) return std::unexpected("a version node ends inside its sizes");
  const std::size_t end = at + word_at(bytes, at);
  // A wLength below the 6 bytes of its own sizes is refused, which also stops a zero-length child
  // from looping forever below.
  if (end > bytes.size() || end < at + 6) return std::unexpected("a version node overruns");
  VersionNode node;
  node.text = word_at(bytes, at + 4) == 1;
  // wValueLength counts UTF-16 units for text and bytes otherwise: a text value of 5 units takes
  // 10 bytes.
  const std::size_t value_size = word_at(bytes, at + 2) * (node.text ? 2u : 1u);
  std::size_t field = at + 6;
  for (;; field += 2) {
    if (field + 2 > end) return std::unexpected("a version key runs past its node");
    const std::uint16_t unit = word_at(bytes, field);
    if (unit == 0) break;
    if (unit > 0x7F) return std::unexpected("a version key is not ASCII");
    node.key.push_back(static_cast<char>(unit));
  }
  // Past the key's NUL, padded to a DWORD boundary.
  field = align4(field + 2);
  if (field + value_size > end) return std::unexpected("a version value runs past its node");
  node.value.assign(bytes.begin() + field, bytes.begin() + field + value_size);
  // Children fill the rest of the node, each one starting on the DWORD boundary after the previous
  // child's wLength.
  for (field = align4(field + value_size); field < end;) {
    auto child = read_version_node(bytes, field);
    // A child's error is passed up unchanged.
    if (!child) return child;
    node.children.push_back(std::move(*child));
    field = align4(field + word_at(bytes, field));
  }
  return node;
}

// A text value as ASCII, without its terminating NUL.
std::string text_of(const VersionNode& node) {
  std::string text;
  // Whole units only, so an odd last byte is ignored. Only a NUL in the last unit is dropped, an
  // earlier NUL stays as a character, and non-ASCII units become '?'.
  for (std::size_t at = 0; at + 1 < node.value.size(); at += 2) {
    const auto unit = word_at(node.value, at);
    if (unit == 0 && at + 2 == node.value.size()) break;
    text.push_back(unit > 0x7F ? '?' : static_cast<char>(unit));
  }
  return text;
}

// The first child with that key, or null.
const VersionNode* child_named(const VersionNode& node, std::string_view key) {
  const auto found = std::ranges::find(node.children, key, &VersionNode::key);
  return found == node.children.end() ? nullptr : &*found;
}

#ifdef WINDOWS_RES
// Defined by the build as the .res path when the resources were compiled.
constexpr const char* kResPath = WINDOWS_RES;
#else
constexpr const char* kResPath = nullptr;
#endif

class WindowsResources : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no path there is nothing to read, and SetUp skips each test.
    if (kResPath == nullptr) return;
    std::ifstream file(kResPath, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << kResPath;
    // Kept whole, because a test reads the first record's raw sizes from it.
    file_ = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
    auto read = read_res(file_);
    ASSERT_TRUE(read) << read.error();
    resources_ = std::move(*read);
  }

  void SetUp() override {
    if (kResPath == nullptr) {
      GTEST_SKIP() << "windres is missing: the Windows resources were not compiled";
    }
    // Also fails each test when set-up could not read the file, since resources_ then stays empty.
    ASSERT_FALSE(resources_.empty());
  }

  // The one resource of that type and ordinal name; fails the test otherwise.
  static const Resource* find(std::uint16_t type, std::uint16_t name) {
    // Every resource is scanned so that duplicates are reported; with two, the last one is
    // returned.
    const Resource* found = nullptr;
    for (const auto& resource : resources_) {
      if (resource.type == Id{type} && resource.name == Id{name}) {
        EXPECT_EQ(found, nullptr) << "two resources of type " << type << " named " << name;
        found = &resource;
      }
    }
    EXPECT_NE(found, nullptr) << "no resource of type " << type << " named " << name;
    return found;
  }

  static inline std::vector<std::uint8_t> file_;
  static inline std::vector<Resource> resources_;
};

TEST_F(WindowsResources, HoldOnlyTheIconsTheVersionAndTheManifestInUsEnglish) {
  // The file opens with the empty record that marks a 32-bit .res file.
  ASSERT_GE(file_.size(), 32u);
  // resources_ is not empty here, as SetUp asserted.
  const Resource& first = resources_.front();
  // The raw sizes of that first record: no data and a 32-byte header.
  EXPECT_EQ(dword_at(file_, 0), 0u);
  EXPECT_EQ(dword_at(file_, 4), 32u);
  EXPECT_EQ(first.type, Id{std::uint16_t{0}});
  EXPECT_EQ(first.name, Id{std::uint16_t{0}});
  EXPECT_TRUE(first.data.empty());

  std::map<std::uint16_t, int> per_type;
  // The marker record is skipped; each other record must have an ordinal type and name and be US
  // English.
  for (const auto& resource : std::span(resources_).subspan(1)) {
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(resource.type));
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(resource.name));
    ++per_type[std::get<std::uint16_t>(resource.type)];
    EXPECT_EQ(resource.language, kEnglishUs)
        << "resource " << std::get<std::uint16_t>(resource.type) << "/"
        << std::get<std::uint16_t>(resource.name);
  }
  // Six icon images, one group naming them, one version block and one manifest. Any other type
  // would add a key and fail the comparison.
  const std::map<std::uint16_t, int> expected = {
      {kRtIcon, 6}, {kRtGroupIcon, 1}, {kRtVersion, 1}, {kRtManifest, 1}};
  EXPECT_EQ(per_type, expected);
}

TEST_F(WindowsResources, IconGroupListsTheSixPngImages) {
  const Resource* group = find(kRtGroupIcon, 32512);
  ASSERT_NE(group, nullptr);
  // An icon directory: a reserved word of 0, a type word of 1, a count, then 14 bytes per entry.
  // The size must match the count exactly, so 6 images take 6 + 84 = 90 bytes.
  const Bytes dir = group->data;
  ASSERT_GE(dir.size(), 6u);
  EXPECT_EQ(word_at(dir, 0), 0u);
  EXPECT_EQ(word_at(dir, 2), 1u) << "an icon, not a cursor";
  const std::uint16_t count = word_at(dir, 4);
  ASSERT_EQ(dir.size(), 6u + 14u * count);

  std::vector<unsigned> sizes;
  // In each entry the width and height bytes come first, then the bits per pixel at +6, the
  // image's byte size at +8 and the ordinal of its icon resource at +12.
  for (std::size_t entry = 6; entry < dir.size(); entry += 14) {
    // A width or height byte of 0 means 256.
    const unsigned width = dir[entry] == 0 ? 256 : dir[entry];
    const unsigned height = dir[entry + 1] == 0 ? 256 : dir[entry + 1];
    SCOPED_TRACE(testing::Message() << "the " << width << " pixel entry");
    sizes.push_back(width);
    EXPECT_EQ(height, width);
    EXPECT_EQ(word_at(dir, entry + 6), 32u) << "bits per pixel";

    // The entry's ordinal must name exactly one icon resource.
    const Resource* icon = find(kRtIcon, word_at(dir, entry + 12));
    ASSERT_NE(icon, nullptr);
    const Bytes png = icon->data;
    EXPECT_EQ(dword_at(dir, entry + 8), png.size()) << "the entry's size of its image";
    constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 29 bytes reach the end of the IHDR data: the 8-byte signature, the chunk's length and type,
    // then 13 bytes of header from offset 16.
    ASSERT_GE(png.size(), 29u);
    ASSERT_TRUE(std::ranges::equal(png.first(8), kSignature)) << "the image is not a PNG";
    // The first chunk is IHDR: big-endian width and height, then the bit depth
    // and the colour type (8 bits of RGBA: 32 bits per pixel).
    const auto big_endian = [&](std::size_t at) {
      return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
             std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    };
    EXPECT_TRUE(std::ranges::equal(png.subspan(12, 4), std::string_view("IHDR")));
    // The image is square and its side matches the directory entry.
    EXPECT_EQ(big_endian(16), width);
    EXPECT_EQ(big_endian(20), width);
    EXPECT_EQ(png[24], 8u);
    EXPECT_EQ(png[25], 6u);
  }
  // Sizes in directory order, so the order is checked as well.
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 256}));
}

TEST_F(WindowsResources, VersionBlockNamesTheProductAndItsVersion) {
  const Resource* version = find(kRtVersion, 1);
  ASSERT_NE(version, nullptr);
  // The resource is one VS_VERSION_INFO node; its value is the fixed file info and its children
  // hold the string and translation tables.
  auto root = read_version_node(version->data, 0);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->key, "VS_VERSION_INFO");

  const Bytes fixed = root->value;
  ASSERT_EQ(fixed.size(), 52u) << "VS_FIXEDFILEINFO";
  EXPECT_EQ(dword_at(fixed, 0), 0xFEEF04BDu) << "signature";
  // Each version takes two DWORDs with the major number in the high word of the first and the
  // minor in its low word, so 0.2 is 0x00000002 and the second DWORD holds the remaining two
  // numbers.
  EXPECT_EQ(dword_at(fixed, 8), 0x00000002u) << "file version 0.2";
  EXPECT_EQ(dword_at(fixed, 12), 0x00000000u) << "file version .0.0";
  EXPECT_EQ(dword_at(fixed, 16), 0x00000002u) << "product version 0.2";
  EXPECT_EQ(dword_at(fixed, 20), 0x00000000u) << "product version .0.0";
  EXPECT_EQ(dword_at(fixed, 28), 0u) << "file flags";
  EXPECT_EQ(dword_at(fixed, 32), 0x00040004u) << "NT, 32-bit Windows";
  EXPECT_EQ(dword_at(fixed, 36), 1u) << "an application";

  const VersionNode* string_info = child_named(*root, "StringFileInfo");
  ASSERT_NE(string_info, nullptr);
  ASSERT_EQ(string_info->children.size(), 1u);
  const VersionNode& table = string_info->children.front();
  // Language 0000 then code page 04b0, in hex, matching the Translation value below.
  EXPECT_EQ(table.key, "000004b0");
  std::map<std::string, std::string> strings;
  for (const auto& string : table.children) {
    // Each string must be a text node, and its value is read as ASCII.
    EXPECT_TRUE(string.text) << string.key;
    strings[string.key] = text_of(string);
  }
  // The match must be exact, so an extra or a missing string fails as well.
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "kelvo"},
      {"FileDescription", std::string(kProductName)},
      {"FileVersion", std::string(kVersion)},
      {"ProductName", std::string(kProductName)},
      {"ProductVersion", std::string(kVersion)},
  };
  EXPECT_EQ(strings, expected);

  const VersionNode* var_info = child_named(*root, "VarFileInfo");
  ASSERT_NE(var_info, nullptr);
  const VersionNode* translation = child_named(*var_info, "Translation");
  ASSERT_NE(translation, nullptr);
  ASSERT_EQ(translation->value.size(), 4u);
  // The language word, then the code page word.
  EXPECT_EQ(word_at(translation->value, 0), 0x0000u) << "language";
  EXPECT_EQ(word_at(translation->value, 2), 0x04B0u) << "code page 1200";
}

TEST_F(WindowsResources, ManifestOnlyAsksForCommonControlsSix) {
  const Resource* manifest = find(kRtManifest, 1);
  ASSERT_NE(manifest, nullptr);
  // Taken as raw bytes; the checks below only look for ASCII text.
  const std::string xml(manifest->data.begin(), manifest->data.end());

  std::set<std::string> elements;
  // A '<' followed by a letter, so closing tags and the XML declaration are not counted as
  // elements.
  const std::regex element(R"(<([A-Za-z][\w.:-]*))");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element);
       it != std::sregex_iterator(); ++it) {
    elements.insert((*it)[1]);
  }
  EXPECT_EQ(elements, (std::set<std::string>{"assembly", "dependency", "dependentAssembly",
                                             "assemblyIdentity"}))
      << xml;

  std::smatch identity;
  // Only the first assemblyIdentity start tag is examined, and each attribute must appear in it
  // verbatim.
  ASSERT_TRUE(std::regex_search(xml, identity, std::regex(R"(<assemblyIdentity\b[^>]*>)")));
  const std::string attributes = identity.str();
  for (const char* attribute : {R"(type="win32")", R"(name="Microsoft.Windows.Common-Controls")",
                                R"(version="6.0.0.0")", R"(processorArchitecture="*")",
                                R"(language="*")", R"(publicKeyToken="6595b64144ccf1df")"}) {
    EXPECT_NE(attributes.find(attribute), std::string::npos) << attribute << " in " << attributes;
  }
}

}  // namespace
}  // namespace tallowmarch::app
