// The prices service's index, markets.json.

#include "prices/prices.hpp"
#include "property.hpp"

using namespace tallowmarch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)prices::read_market_list(fuzz::text(data, size));
  return 0;
}
