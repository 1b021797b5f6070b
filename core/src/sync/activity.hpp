#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <tallowmarch/status.hpp>

namespace tallowmarch::sync {

// What the engine tells the player: the activity list, newest first and at
// most 50 entries long, and the latest warning until the next pass starts.
class Activity {
 public:
  static constexpr size_t kLimit = 50;

  // An activity entry and an info log line.
  void note(int64_t now, std::string text);
  // A warn log line, the same note, and the text as the current error.
  void warn(int64_t now, std::string text);
  void clear_error() { error_.reset(); }
  // The text as the current error, without a log line or an entry: for a
  // warning that stands pass after pass.
  void set_error(std::string text) { error_ = std::move(text); }

  const std::optional<std::string>& error() const { return error_; }
  std::vector<ActivityEntry> entries() const { return {entries_.begin(), entries_.end()}; }

 private:
  std::deque<ActivityEntry> entries_;
  std::optional<std::string> error_;
};

}  // namespace tallowmarch::sync
