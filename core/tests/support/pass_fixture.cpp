/*
 * Builds scans in CSV or deflated form and gives the pass tests small helpers: rewriting a file
 * behind an unchanged time stamp, finding a market or counting activity lines in a Status,
 * snapshotting a file, and three edits a player might make.
 */
#include "pass_fixture.hpp"

#include <algorithm>

namespace tallowmarch::test {

ScanSpec csv_scan(std::string id, int64_t time, const std::vector<AuctionLine>& lines,
                  std::string market) {
  ScanSpec s;
  s.id = std::move(id);
  s.time = time;
  s.auctions = static_cast<int64_t>(lines.size());
  s.market = std::move(market);
  s.data = scan_csv(lines);
  return s;
}

ScanSpec deflate_scan(std::string id, int64_t time, const std::vector<AuctionLine>& lines,
                      std::string market) {
  // Starts from the CSV scan, so id, time, auction count and market match it; only the encoding
  // and the data change, the data being that CSV deflated and in base64.
  ScanSpec s = csv_scan(std::move(id), time, lines, std::move(market));
  s.encoding = "deflate+base64";
  s.data = deflate_base64(s.data);
  return s;
}

void rewrite_keeping_stamp(const std::filesystem::path& file, std::string text) {
  const auto size = std::filesystem::file_size(file);
  const auto before = file_identity(file);
  ASSERT_TRUE(before);
  // Text longer than the file fails the test; shorter text is padded with '\n' up to the old size,
  // e.g. a 10-byte file and 7-byte text get three newlines.
  ASSERT_LE(text.size(), size);
  text.resize(size, '\n');
  write_file(file, text);
  ASSERT_TRUE(set_write_time(file, before->modified));
}

std::optional<MarketInfo> market(const Status& status, std::string_view key) {
  const auto it = std::ranges::find(status.markets, key, &MarketInfo::key);
  if (it == status.markets.end()) return std::nullopt;
  return *it;
}

FileSeen seen(const std::filesystem::path& file) {
  const auto identity = file_identity(file);
  EXPECT_TRUE(identity) << file;
  // A missing file fails the expectation but still yields a default identity, so the test goes on.
  return {identity.value_or(FileIdentity{}), read_file(file)};
}

const HandEdit kHandEdits[3] = {
    {"deleted", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
    {"same size, other time",
     [](const std::filesystem::path& f) {
       const auto modified = std::filesystem::last_write_time(f);
       write_file(f, std::string(std::filesystem::file_size(f), 'x'));
       // Sets the stamp an hour before the old one, so it differs whatever time the write itself
       // left.
       std::filesystem::last_write_time(f, modified - std::chrono::hours(1));
     }},
    {"other size, same time",
     [](const std::filesystem::path& f) {
       const auto modified = std::filesystem::last_write_time(f);
       write_file(f, read_file(f) + "\n");
       std::filesystem::last_write_time(f, modified);
     }},
};

size_t activity_count(const Status& status, std::string_view prefix) {
  return static_cast<size_t>(std::ranges::count_if(
      status.activity, [&](const ActivityEntry& e) { return e.text.starts_with(prefix); }));
}

}  // namespace tallowmarch::test
