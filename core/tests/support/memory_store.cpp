/*
 * Keeps credentials in a map keyed by user name. Each request is counted before its error is
 * checked, so a failed read, write or erase still counts and leaves the entries as they were.
 */
#include "memory_store.hpp"

namespace tallowmarch::test {

std::expected<std::optional<std::string>, std::string> MemoryStore::read(const std::string& user) {
  ++reads;
  if (read_error) return std::unexpected(*read_error);
  const auto it = entries.find(user);
  if (it == entries.end()) return std::nullopt;
  return it->second.first;
}

std::expected<void, std::string> MemoryStore::write(const std::string& user,
                                                    const std::string& label,
                                                    std::string_view secret) {
  ++writes;
  if (write_error) return std::unexpected(*write_error);
  // Replaces any earlier entry of the same user, keeping a copy of the secret's bytes.
  entries[user] = {std::string(secret), label};
  return {};
}

std::expected<void, std::string> MemoryStore::erase(const std::string& user) {
  ++writes;
  if (write_error) return std::unexpected(*write_error);
  entries.erase(user);
  return {};
}

}  // namespace tallowmarch::test
