#include "state/state_file.hpp"

#include "platform/file_kind.hpp"

namespace tallowmarch::state {

Result<void> StateFile::save(const State& s, const std::filesystem::path& data_dir) {
  const auto path = state_path(data_dir);
  const auto stamp = platform::file_stamp(path);
  const bool untouched =
      last_ && stamp && last_->stamp == *stamp && last_->path.native() == path.native();
  if (untouched && same_file_form(last_->state, s)) return {};

  to_json(s, buffer_);
  // A state that differs only in memory (the session while the credential
  // store holds it) or in ways the file form does not show.
  if (untouched && platform::regular_file_holds(path, buffer_)) {
    last_->state = s;
    return {};
  }

  last_.reset();
  if (auto written = write_file(data_dir, buffer_); !written) return written;
  // Without a stamp the next save writes again.
  if (const auto now = platform::file_stamp(path)) last_.emplace(Written{path, *now, s});
  return {};
}

}  // namespace tallowmarch::state
