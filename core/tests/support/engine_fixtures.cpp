#include "engine_fixtures.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace tallowmarch::testing {

MemoryStore::MemoryStore() {
  secrets::set_store_for_testing(this);
}
MemoryStore::~MemoryStore() {
  secrets::set_store_for_testing(nullptr);
}

std::expected<std::optional<std::string>, std::string> MemoryStore::read(const std::string& user) {
  ++reads;
  if (fail_reads) return std::unexpected(std::string("store read failed"));
  auto it = entries.find(user);
  if (it == entries.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryStore::write(const std::string& user, const std::string&,
                                                    std::string_view secret) {
  ++writes;
  if (fail_writes) return std::unexpected(std::string("store write failed"));
  entries[user] = std::string(secret);
  return {};
}

std::expected<void, std::string> MemoryStore::erase(const std::string& user) {
  ++erases;
  if (fail_writes) return std::unexpected(std::string("store write failed"));
  entries.erase(user);
  return {};
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }

 private:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    lines.push_back(std::string(level.data(), level.size()) + " " +
                    std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> targets)
    : sink_(std::make_shared<Sink>()), targets_(std::move(targets)) {
  for (const auto& t : targets_) log::get(t)->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  for (const auto& t : targets_) {
    auto& sinks = log::get(t)->sinks();
    std::erase(sinks, sink_);
  }
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

bool LogCapture::contains(std::string_view fragment) const {
  const auto all = lines();
  return std::ranges::any_of(all, [&](const std::string& l) { return l.find(fragment) != l.npos; });
}

}  // namespace tallowmarch::testing
