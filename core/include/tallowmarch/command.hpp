#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <tallowmarch/channel.hpp>
#include <tallowmarch/error.hpp>
#include <tallowmarch/status.hpp>

namespace tallowmarch {

// A message on the worker's channel.
struct Command {
  struct SyncNow {};
  struct SignIn {
    sync::Sender<Result<SigningIn>> reply;
  };
  struct SignOut {};
  struct SetShare {
    bool value;
  };
  struct SetStaging {
    bool value;
  };
  struct SetAutoUpdate {
    bool value;
  };
  struct AddPath {
    std::filesystem::path path;
  };
  struct RemovePath {
    std::filesystem::path path;
  };
  struct FileChanged {};
  struct Quit {};

  std::variant<SyncNow, SignIn, SignOut, SetShare, SetStaging, SetAutoUpdate, AddPath, RemovePath,
               FileChanged, Quit>
      message;
};

// The bounds of the folders a player adds: a path longer than the system's
// path limit (in code units of the native form), and more folders than
// anyone plays from, are refused.
inline constexpr std::size_t kMaxPathLength = 4096;
inline constexpr std::size_t kMaxAddedPaths = 64;

// Why `path` cannot join a list of `count` added folders, as the player reads
// it; nothing when it can.
std::optional<std::string> add_path_refusal(const std::filesystem::path& path, std::size_t count);

// What a program supplies to receive every Status the worker builds. Called
// on the worker thread after every pass; it must return.
class StatusPublisher {
 public:
  virtual ~StatusPublisher() = default;
  virtual void publish(Status status) = 0;
};

}  // namespace tallowmarch
