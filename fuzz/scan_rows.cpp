// A scan's rows decoded, and what decodes encoded for upload.
//
// The first byte picks the encoding: 0 "csv" and 1 "deflate+base64" with the
// rest as the scan's data; 2 "deflate+base64" with the rest base64-encoded
// here, so that the fuzzer reaches the decompressor without having to find
// valid base64 first.

#include <zstd.h>

#include <string>

#include "base64.hpp"
#include "property.hpp"
#include "scan/scan.hpp"

using namespace tallowmarch;
using fuzz::require;
using test::base64;

namespace {

std::string unzstd(const std::string& frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  require(size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN,
          "the upload body is one zstd frame that gives its size");
  std::string out(size, '\0');
  const size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  require(!ZSTD_isError(got) && got == size, "the upload body decompresses");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  Scan scan;
  scan.id = "fuzz";
  switch (data[0] % 3) {
    case 0:
      scan.encoding = "csv";
      scan.data = rest;
      break;
    case 1:
      scan.encoding = "deflate+base64";
      scan.data = rest;
      break;
    default:
      scan.encoding = "deflate+base64";
      scan.data = base64(rest);
  }
  auto rows = scan::decode_rows(scan);
  if (!rows) return 0;
  const std::string body = scan::ksf1_body(*rows);
  require(unzstd(scan::encode_ksf1(*rows)) == body, "the upload body holds the KSF1 buffer");
  return 0;
}
