/*
 * Plain value types that make up the snapshot the worker publishes: settings flags, added folders,
 * found installs, uploads, markets, activity, errors and sign-in progress. Each type compares
 * member by member through its defaulted operator==, so two values are equal only when every field
 * matches.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch {

// Pending is the status a default-built UploadInfo starts with.
enum class UploadStatus { Pending, Uploaded, Duplicate, Refused, Skipped };

// "pending", "uploaded", "duplicate", "refused", "skipped".
std::string_view upload_status_name(UploadStatus s);

// What the player must approve: the user code and the address to open.
struct SigningIn {
  std::string code;
  std::string url;

  friend bool operator==(const SigningIn&, const SigningIn&) = default;
};

struct ActivityEntry {
  std::string text;
  int64_t at = 0;

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

struct InstallInfo {
  std::filesystem::path path;
  std::string flavor;
  bool addon = false;
  std::vector<std::string> accounts;
  bool needs_restart = false;

  friend bool operator==(const InstallInfo&, const InstallInfo&) = default;
};

struct UploadInfo {
  std::string id;  // the scan id
  std::string market;
  int64_t time = 0;
  int64_t auctions = 0;
  UploadStatus status = UploadStatus::Pending;
  int64_t at = 0;
  std::optional<std::string> note;

  friend bool operator==(const UploadInfo&, const UploadInfo&) = default;
};

struct MarketInfo {
  std::string key;
  int64_t generated = 0;
  uint64_t items = 0;

  friend bool operator==(const MarketInfo&, const MarketInfo&) = default;
};

// The snapshot the worker publishes after every pass. Holds copies only.
struct Status {
  bool share = true;
  bool auto_update = true;
  bool staging = false;
  bool dev_tools = false;
  std::vector<std::filesystem::path> paths;
  std::vector<InstallInfo> installs;
  std::vector<UploadInfo> uploads;
  std::vector<MarketInfo> markets;
  std::optional<int64_t> last_download;
  std::vector<ActivityEntry> activity;
  std::optional<std::string> error;
  std::optional<std::string> account;
  bool signed_in = false;
  std::optional<SigningIn> signing_in;

  // Vectors compare element by element and in order, so two snapshots that list the same paths or
  // uploads in a different order are unequal.
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace tallowmarch
