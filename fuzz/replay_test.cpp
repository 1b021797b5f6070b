// Runs every file of one target's committed corpus through the target, so
// that the inputs libFuzzer once needed keep passing. The corpus is listed
// when the test runs: a file added or removed needs no rebuild.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(Replay, EveryCorpusFilePassesTheTarget) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(TALLOWMARCH_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // A moved or misnamed corpus folder would otherwise leave nothing to replay.
  ASSERT_FALSE(files.empty()) << TALLOWMARCH_FUZZ_CORPUS;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A broken property aborts: the last name printed is the input that did it.
    std::fprintf(stderr, "replaying %s\n", file.filename().c_str());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
  }
}

}  // namespace
