#pragma once

// Small fixtures for engine tests: an in-memory credential store and a
// capture of log lines.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "secrets/secrets.hpp"

namespace tallowmarch::testing {

// A credential store in memory that counts its calls and can be told to fail.
// Installed for the life of the object.
class MemoryStore final : public secrets::Store {
 public:
  MemoryStore();
  ~MemoryStore() override;

  std::expected<std::optional<std::string>, std::string> read(const std::string& user) override;
  std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                         std::string_view secret) override;
  std::expected<void, std::string> erase(const std::string& user) override;

  std::map<std::string, std::string> entries;  // user name -> secret
  int reads = 0, writes = 0, erases = 0;
  bool fail_reads = false, fail_writes = false;
};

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

}  // namespace tallowmarch::testing
