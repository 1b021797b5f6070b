#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include <tallowmarch/error.hpp>

#include "scan/scan_record.hpp"

namespace tallowmarch {

// One auction line of a scan.
struct ScanRow {
  uint32_t item = 0;
  int32_t variant = 0;
  uint32_t count = 0;
  uint64_t buyout = 0;  // of the whole stack
  uint64_t min_bid = 0;
  uint8_t time_left = 0;

  friend bool operator==(const ScanRow&, const ScanRow&) = default;
};

namespace scan {

// The auctions of `scan` in the order of its CSV records. Fails with
// CoreError::Scan (the scan's id and the first problem met); nothing partial
// comes back.
Result<std::vector<ScanRow>> decode_rows(const Scan& scan);

// The upload order: item, variant, unit price (buyout * 1,000,000 / count,
// rounded down; 0 for count 0), count, min_bid, time_left.
std::strong_ordering row_order(const ScanRow& a, const ScanRow& b);

// The KSF1 buffer of `rows` before compression: the rows sorted stably by
// row_order, written column by column. The caller's list is left unchanged.
std::string ksf1_body(const std::vector<ScanRow>& rows);

// The upload body: ksf1_body of `rows` as one zstd frame at level 12.
std::string encode_ksf1(const std::vector<ScanRow>& rows);

}  // namespace scan
}  // namespace tallowmarch
