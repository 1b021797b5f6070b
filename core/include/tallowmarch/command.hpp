#pragma once

#include <filesystem>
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

// What a program supplies to receive every Status the worker builds. Called
// on the worker thread after every pass; it must return.
class StatusPublisher {
 public:
  virtual ~StatusPublisher() = default;
  virtual void publish(Status status) = 0;
};

}  // namespace tallowmarch
