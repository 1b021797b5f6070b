/*
 * Builds the page's JSON text of a Status with ordered_json, so keys come out in insertion order.
 * Each path is tried with a strict dump, which throws type_error on invalid UTF-8 and fails the
 * whole conversion. Every other string goes through dump, which writes invalid bytes as U+FFFD.
 */
#include "bridge/status_json.hpp"

#include <optional>

#include <nlohmann/json.hpp>

namespace tallowmarch::app {
namespace {

// Keeps the members in the order they are added.
using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value) {
  // An absent value becomes JSON null, so the key is still written.
  return value ? Json(*value) : Json(nullptr);
}

std::string dump(const Json& json) {
  // Compact output with no indent; ensure_ascii is false, so non-ASCII text stays raw UTF-8, and
  // invalid bytes become U+FFFD.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The trial dump uses the strict default handler; the error text uses the replacing dump, so it
// can still show the path.
std::expected<Json, std::string> path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  try {
    (void)Json(bytes).dump();
  } catch (const Json::type_error&) {
    return std::unexpected("path is not valid Unicode: " + dump(Json(bytes)));
  }
  return Json(bytes);
}

std::expected<Json, std::string> install_json(const InstallInfo& install) {
  auto path = path_text(install.path);
  // A failed path fails its install, and with it the whole Status.
  if (!path) return std::unexpected(path.error());
  return Json{{"path", *std::move(path)},
              {"flavor", install.flavor},
              {"addon", install.addon},
              {"accounts", install.accounts},
              {"needs_restart", install.needs_restart}};
}

Json upload_json(const UploadInfo& upload) {
  return Json{{"id", upload.id},
              {"market", upload.market},
              {"time", upload.time},
              {"auctions", upload.auctions},
              {"status", std::string(upload_status_name(upload.status))},
              {"at", upload.at},
              {"note", or_null(upload.note)}};
}

Json market_json(const MarketInfo& market) {
  return Json{{"key", market.key}, {"generated", market.generated}, {"items", market.items}};
}

Json activity_json(const ActivityEntry& entry) {
  return Json{{"at", entry.at}, {"text", entry.text}};
}

Json signing_in_json(const std::optional<SigningIn>& signing_in) {
  if (!signing_in) return nullptr;
  return Json{{"code", signing_in->code}, {"url", signing_in->url}};
}

}  // namespace

// The first path that fails in paths or installs ends the conversion with its text; uploads,
// markets and activity cannot fail.
std::expected<std::string, std::string> status_to_json(const Status& status) {
  Json paths = Json::array();
  for (const auto& path : status.paths) {
    auto text = path_text(path);
    if (!text) return std::unexpected(text.error());
    paths.push_back(*std::move(text));
  }
  Json installs = Json::array();
  for (const auto& install : status.installs) {
    auto json = install_json(install);
    if (!json) return std::unexpected(json.error());
    installs.push_back(*std::move(json));
  }
  Json uploads = Json::array();
  for (const auto& upload : status.uploads) uploads.push_back(upload_json(upload));
  Json markets = Json::array();
  for (const auto& market : status.markets) markets.push_back(market_json(market));
  Json activity = Json::array();
  for (const auto& entry : status.activity) activity.push_back(activity_json(entry));

  // Keys are set in the order the page receives them.
  Json json = Json::object();
  json["share"] = status.share;
  json["auto_update"] = status.auto_update;
  json["staging"] = status.staging;
  json["dev_tools"] = status.dev_tools;
  json["paths"] = std::move(paths);
  json["installs"] = std::move(installs);
  json["uploads"] = std::move(uploads);
  json["markets"] = std::move(markets);
  json["last_download"] = or_null(status.last_download);
  json["activity"] = std::move(activity);
  json["error"] = or_null(status.error);
  json["account"] = or_null(status.account);
  json["signed_in"] = status.signed_in;
  json["signing_in"] = signing_in_json(status.signing_in);
  return dump(json);
}

}  // namespace tallowmarch::app
