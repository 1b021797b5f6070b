// Runs every file of one target's committed corpus through the target, one
// test per file, so that the inputs libFuzzer once needed keep passing.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// File names within the corpus folder.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(TALLOWMARCH_FUZZ_CORPUS, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Replay : public testing::TestWithParam<std::string> {};

TEST_P(Replay, PassesTheTarget) {
  std::ifstream in(fs::path(TALLOWMARCH_FUZZ_CORPUS) / GetParam(), std::ios::binary);
  ASSERT_TRUE(in);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            0);
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace_if(
      name.begin(), name.end(),
      [](char c) {
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
      },
      '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Replay, testing::ValuesIn(corpus_files()), test_name);

// A moved or misnamed corpus folder would otherwise leave nothing to replay.
TEST(ReplayCorpus, IsNotEmpty) {
  EXPECT_FALSE(corpus_files().empty()) << TALLOWMARCH_FUZZ_CORPUS;
}

}  // namespace
