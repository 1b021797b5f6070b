#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tallowmarch/error.hpp>

#include "platform/file_stamp.hpp"
#include "state/state.hpp"

namespace tallowmarch::state {

// A 128-bit digest of a byte stream, the same however the stream is cut into
// pieces. Its key is drawn per process, so that no text can be made to
// collide with another on purpose.
class Digest {
 public:
  using Value = std::array<unsigned char, 16>;

  Digest();
  void update(std::string_view bytes);
  Value finish();

 private:
  void hash_block(std::string_view block);

  std::string block_;   // bytes not yet hashed, less than a block
  std::string hashes_;  // one digest per whole block
  uint64_t length_ = 0;
};

// The digest of the state's summary (summary_json).
Digest::Value summary_digest(const State& s);

// state.json saved pass after pass. A save writes nothing when state.json
// already holds the file form of the state: known by the digest of the
// state's summary while the file's version (platform::FileVersion) is what
// this object last saw, so that an idle save never makes the file form of
// the price tables; and
// else, as for the first save after a load, by comparing the file's bytes.
// A version taken within the clock's tick of a change stands for nothing:
// the next save compares the bytes again.
// Neither a copy of the state nor its file form is kept between saves.
class StateFile {
 public:
  Result<void> save(const State& s, const std::filesystem::path& data_dir);

 private:
  struct Known {
    std::filesystem::path path;
    platform::FileVersion version;  // settled when taken
    Digest::Value summary;          // of the state whose file form the file holds
  };
  void remember(const std::filesystem::path& path, const std::optional<platform::FileVersion>& v,
                const Digest::Value& summary);

  std::optional<Known> known_;
};

}  // namespace tallowmarch::state
