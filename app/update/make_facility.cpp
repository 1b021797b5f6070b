#include "update/make_facility.hpp"

#include <string>

namespace tallowmarch::app {
namespace {

// An updater that refuses everything: this build has none of its own.
class RefusingUpdater final : public UpdaterFacility {
 public:
  std::expected<std::optional<Release>, std::string> check() override { return refusal(); }
  std::expected<std::vector<std::uint8_t>, std::string> download(const Release&,
                                                                 const ChunkCallback&) override {
    return refusal();
  }
  std::expected<void, std::string> verify(const Release&, std::span<const std::uint8_t>) override {
    return refusal();
  }
  std::expected<void, std::string> install(const Release&, std::span<const std::uint8_t>) override {
    return refusal();
  }

 private:
  static std::unexpected<std::string> refusal() {
    return std::unexpected(std::string("This build of Tallowmarch cannot update itself"));
  }
};

}  // namespace

std::shared_ptr<UpdaterFacility> make_updater_facility() {
  return std::make_shared<RefusingUpdater>();
}

}  // namespace tallowmarch::app
