#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tallowmarch/error.hpp>

#include "platform/file_stamp.hpp"
#include "state/state.hpp"

namespace tallowmarch::state {

// state.json saved pass after pass. A save whose file form equals what this
// object last wrote, to a state.json whose size and modification time are
// still what that write left, writes nothing; a file deleted or changed since
// is written again. The first save always writes.
class StateFile {
 public:
  Result<void> save(const State& s, const std::filesystem::path& data_dir);

 private:
  struct Written {
    std::filesystem::path path;
    platform::FileStamp stamp;
    State state;  // what the written bytes were made from
  };

  std::optional<Written> last_;
  // Kept between saves: a buffer of many MiB touched for the first time costs
  // more than filling it.
  std::string buffer_;
};

}  // namespace tallowmarch::state
