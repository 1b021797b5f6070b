#pragma once

// A capture of log lines for engine tests.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace tallowmarch::test {

// Collects the lines that the given targets log while the object lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets);
  ~LogCapture();
  // "<level> <target>: <text>", e.g. "warning tallowmarch_core::state: ...".
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::string> targets_;
};

}  // namespace tallowmarch::test
