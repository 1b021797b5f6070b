// The addon's export read from a saved-variables file. The load has a fixed
// budget of its own, far above what a fuzz run can wait for: tools/fuzz.sh
// keeps these inputs short so that most runs end long before it.

#include "property.hpp"
#include "savedvars/savedvars.hpp"

using namespace tallowmarch;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto loaded = savedvars::load_export(fuzz::text(data, size));
  if (!loaded || !*loaded) return 0;
  for (const Scan& scan : (*loaded)->scans) {
    require(!scan.id.empty(), "every scan has an id");
    require(scan.addon == (*loaded)->addon, "every scan carries the export's addon");
  }
  return 0;
}
