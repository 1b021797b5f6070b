#pragma once

// An in-memory credential store, for the cases a real keyring cannot show (a
// store that reads but fails to write, counting writes). Tests hand it to
// what they build:
//
//   auto store = std::make_shared<tallowmarch::test::MemoryStore>();
//   store->write_error = "denied";
//   auto engine = tallowmarch::test::make_syncer(game, store);

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"

namespace tallowmarch::test {

// Each error text, when set, makes every request of that kind fail with it.
class MemoryStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& user) override;
  std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                         std::string_view secret) override;
  std::expected<void, std::string> erase(const std::string& user) override;

  std::optional<std::string> read_error;
  std::optional<std::string> write_error;  // also fails erase
  // By user name: the secret and the label it was written with.
  std::map<std::string, std::pair<std::string, std::string>> entries;
  int reads = 0;
  int writes = 0;  // write and erase requests, failed ones included
};

}  // namespace tallowmarch::test
