/*
 * Implements the updater on top of the program's HTTP agents and minisign. check() tries each
 * configured endpoint in order: it streams the manifest into a string through get() and returns
 * the first body that read_manifest accepts, as a Release. download() streams the release's
 * package into a byte vector under a larger size limit and its own agent. verify() checks the
 * signature and then the version in the trusted comment, and install() repeats that check before
 * handing the bytes to the PackageInstaller. Every transfer takes its token from one stop_source,
 * so once stop() has run, every later token starts out already stopped.
 */
#include "update/http_updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>

#include <charconv>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>

#include "config/loopback.hpp"
#include "update/minisign.hpp"

namespace tallowmarch::app {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNoKey =
    "This build of Tallowmarch has no update key, so it neither checks for nor accepts updates";
constexpr std::string_view kCannotInstall = "This build of Tallowmarch cannot install updates";
constexpr std::string_view kNoManifest = "Could not fetch a valid release JSON from the remote";

using namespace std::chrono_literals;
constexpr http::Limits kManifestLimits{30s, 15s};
// A package transfer slower than 1024 bytes per second for a minute is abandoned.
constexpr http::Limits kPackageLimits{30min, 15s, 1024, 60s};

// Only 2xx counts as success; check() handles 204 itself before it asks this.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Plain http is admitted only to this machine, and only when a test asks.
std::expected<void, std::string> check_address(const std::string& url, bool allow_loopback_http) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected("out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  // The result is built up rather than returned early, so that the three frees at the end run on
  // every path.
  std::expected<void, std::string> result;
  // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl does not know still parse, so they
  // reach the https test and get its message instead of "not a valid URL".
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    result = std::unexpected(fmt::format("the update address {} is not a valid URL", url));
  } else if (std::string_view(scheme) != "https") {
    if (!(allow_loopback_http && is_loopback_http(url))) {
      result = std::unexpected(
          fmt::format("the update address {} does not use https, which the updater requires", url));
    }
  } else if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    result = std::unexpected(fmt::format("the update address {} is not a valid URL", url));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return result;
}

// A plain decimal number and nothing else (white space around it aside).
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end also drops CR and LF, which a header value may still carry, so " 1024\r\n" gives 1024.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  // This requires a digit first, so "+5" and an empty or blank value give none.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text ("10 24") or a value past 2^64-1 (out_of_range) gives none rather than a
  // truncated number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Everything one GET needs. `limit` is in bytes, and the stop token lets stop() cancel the
// transfer.
struct Get {
  std::stop_token stop;
  std::string url;
  std::string accept;
  std::string user_agent;
  std::size_t limit = 0;
  bool allow_loopback_http = false;
  std::string_view what;  // "update manifest" or "update package", for the size text
};

// The HTTP status alone; transport and size errors travel in the expected's error instead.
struct Got {
  long status = 0;
};

using DataReceiver = std::function<void(std::string_view, std::optional<std::uint64_t>)>;

// The size that a response announces; the last Content-Length counts.
std::optional<std::uint64_t> announced_size(const std::vector<http::Header>& headers) {
  std::optional<std::uint64_t> total;
  for (const auto& header : headers) {
    // Names are compared without regard to case. A later header that is not a plain number resets
    // the size to none, so "10" followed by "abc" announces nothing.
    if (g_ascii_strcasecmp(header.name.c_str(), "content-length") == 0) {
      total = plain_decimal(header.value);
    }
  }
  return total;
}

// One GET; `on_data` sees the body of a 2xx reply as it arrives (the body of
// any other status is not read). The error is why no reply came back.
std::expected<Got, std::string> get(const http::Agent& agent, const Get& request,
                                    const DataReceiver& on_data) {
  std::optional<std::uint64_t> total;
  bool status_refused = false;
  std::optional<std::string> stopped;  // what the receiver threw
  // The header callback runs before any body data. It records the size that the data callback then
  // passes on, and it returns false for a non-2xx status so that the body is not read.
  const http::BodySink sink{[&](long status, const std::vector<http::Header>& headers) {
                              total = announced_size(headers);
                              status_refused = !is_success(status);
                              return !status_refused;
                            },
                            [&](std::string_view data) {
                              // Nothing may unwind through libcurl.
                              try {
                                on_data(data, total);
                              } catch (const std::exception& e) {
                                stopped = e.what();
                                return false;
                              }
                              return true;
                            }};
  http::Request get_request;
  get_request.stop = request.stop;
  get_request.url = request.url;
  get_request.headers = {{"Accept", request.accept}};
  get_request.https_only = !request.allow_loopback_http;
  get_request.user_agent = request.user_agent;
  get_request.refuse_announced_oversize = true;
  auto streamed = agent.stream(get_request, sink, request.limit);
  if (!streamed) return std::unexpected(streamed.error());
  const Got got{streamed->status};
  // A refused status counts as a reply rather than an error: the caller gets the status and
  // decides. This test comes before the others, because refusing the body likely also ends the
  // transfer early.
  if (status_refused) return got;
  if (streamed->end == http::Streamed::End::OverLimit) {
    // Shifting by 20 turns bytes into MiB: the package limit (512 << 20) shows as 512, the
    // manifest limit as 1.
    return std::unexpected(fmt::format("the {} at {} is larger than the {} MiB the updater accepts",
                                       request.what, request.url, request.limit >> 20));
  }
  // The receiver's own reason is reported ahead of the agent's generic failure that it caused.
  if (stopped) {
    return std::unexpected(fmt::format("the transfer of {} stopped: {}", request.url, *stopped));
  }
  if (!streamed->failure.empty()) {
    return std::unexpected(fmt::format("could not fetch {}: {}", request.url, streamed->failure));
  }
  return got;
}

// RFC 3339 section 5.6, upper or lower case "T" and "Z"; GLib checks the
// calendar (days of the month, hours, minutes, seconds).
bool is_rfc3339(std::string_view text) {
  // The regex is static, so it is compiled once. It checks only the shape; GLib then rejects
  // shapes that name no real time, such as day 31 in a 30-day month.
  static const std::regex shape(
      R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  if (!std::regex_match(text.begin(), text.end(), shape)) return false;
  std::string upper(text);
  // The text is upper-cased so that GLib always sees "T" and "Z", whatever case the manifest used.
  for (char& c : upper) c = g_ascii_toupper(c);
  GDateTime* parsed = g_date_time_new_from_iso8601(upper.c_str(), nullptr);
  if (parsed == nullptr) return false;
  g_date_time_unref(parsed);
  return true;
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& manifest,
                                                                     const char* key) {
  const auto it = manifest.find(key);
  // A key that is absent or null gives none; any other non-text value is an error.
  if (it == manifest.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(fmt::format("the `{}` field of the updater response is not text", key));
  }
  return it->get<std::string>();
}

std::expected<std::string, std::string> required_text(const Json& object, const char* key,
                                                      std::string_view missing) {
  const auto it = object.find(key);
  // Here an absent or null value is an error, using the caller's message.
  if (it == object.end() || it->is_null()) return std::unexpected(std::string(missing));
  if (!it->is_string()) {
    return std::unexpected(fmt::format("the `{}` field of the updater response is not text", key));
  }
  return it->get<std::string>();
}

// Each key is JSON-quoted and escaped, so {a, b} prints as ["a", "b"]; a size above 1 means one
// key is already written.
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (const auto& key : keys) {
    if (out.size() > 1) out += ", ";
    out += Json(key).dump();
  }
  return out + "]";
}

// The release the manifest names, or none when it is not newer than the running version.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 const UpdaterSettings& settings) {
  Json manifest;
  try {
    manifest = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("the updater response is not valid JSON: {}", e.what()));
  }
  if (!manifest.is_object()) return std::unexpected("the updater response is not a JSON object");

  Release release;
  // "name" is used only when "version" is absent. A "version" that is present but null fails as
  // missing and does not fall back to "name".
  const char* version_key = manifest.contains("version") ? "version" : "name";
  auto version = required_text(manifest, version_key,
                               "the `version` field was not set on the updater response");
  if (!version) return std::unexpected(version.error());
  release.version = *version;
  const auto semver = parse_semver(minisign::without_leading_v(release.version));
  if (!semver) {
    return std::unexpected(fmt::format(
        "the updater response's version `{}` is not a semantic version", release.version));
  }
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = *notes;
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) {
    return std::unexpected(fmt::format(
        "the `pub_date` field of the updater response, `{}`, is not an RFC 3339 date and time",
        **pub_date));
  }
  release.pub_date = *pub_date;

  // Without a `platforms` object, the top-level object itself carries `url` and `signature`.
  const Json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) {
      return std::unexpected("the `platforms` field of the updater response is not an object");
    }
    entry = nullptr;
    // settings.platforms is an order of preference: the first key found wins, even if a later key
    // is also present.
    for (const auto& key : settings.platforms) {
      if (const auto it = platforms->find(key); it != platforms->end()) {
        entry = &*it;
        break;
      }
    }
    if (entry == nullptr) {
      return std::unexpected(fmt::format(
          "None of the fallback platforms `{}` were found in the response `platforms` object",
          key_list(settings.platforms)));
    }
    if (!entry->is_object()) {
      return std::unexpected("a platform of the updater response's `platforms` is not an object");
    }
  }
  auto url = required_text(*entry, "url", "the `url` field was not set on the updater response");
  if (!url) return std::unexpected(url.error());
  auto signature = required_text(*entry, "signature",
                                 "the `signature` field was not set on the updater response");
  if (!signature) return std::unexpected(signature.error());
  release.url = *url;
  release.signature = *signature;
  // The package address is checked while the manifest is read, so a bad URL fails check() rather
  // than download().
  if (auto address = check_address(release.url, settings.allow_loopback_http); !address) {
    return std::unexpected(address.error());
  }

  // Comparing only after every field has been validated means a malformed manifest is an error
  // even when it is not newer. An equal version gives none, because it is not greater.
  if (!(*semver > settings.running_version)) return std::nullopt;
  return release;
}

}  // namespace

// Two agents, because manifests and packages use different time limits.
HttpUpdater::HttpUpdater(UpdaterSettings settings, std::shared_ptr<PackageInstaller> installer)
    : settings_(std::move(settings)),
      installer_(std::move(installer)),
      manifest_agent_(kManifestLimits),
      package_agent_(kPackageLimits) {}

std::expected<std::optional<Release>, std::string> HttpUpdater::check() {
  // Without a key nothing could be verified, so the network is not touched at all.
  if (settings_.pubkey.empty()) return std::unexpected(std::string(kNoKey));
  std::optional<std::string> failure;
  for (const auto& endpoint : settings_.endpoints) {
    if (auto address = check_address(endpoint, settings_.allow_loopback_http); !address) {
      failure = address.error();
      continue;
    }
    std::string body;
    auto got = get(manifest_agent_,
                   Get{stop_.get_token(), endpoint, "application/json", settings_.user_agent,
                       kManifestLimit, settings_.allow_loopback_http, "update manifest"},
                   [&body](std::string_view data, auto) { body += data; });
    // A failed transfer records its reason and moves on to the next endpoint.
    if (!got) {
      failure = got.error();
      continue;
    }
    if (got->status == 204) return std::nullopt;
    // Other statuses skip to the next endpoint without overwriting an earlier failure. If every
    // endpoint answers 404, for example, the result is kNoManifest.
    if (!is_success(got->status)) continue;
    auto release = read_manifest(body, settings_);
    if (release) return release;
    failure = release.error();
  }
  // This is the last failure seen, or kNoManifest when the endpoint list is empty or nothing
  // failed with a reason.
  return std::unexpected(failure.value_or(std::string(kNoManifest)));
}

std::expected<std::vector<std::uint8_t>, std::string> HttpUpdater::download(
    const Release& release, const ChunkCallback& on_chunk) {
  // The Release is caller-supplied, so its URL is checked again here.
  if (auto address = check_address(release.url, settings_.allow_loopback_http); !address) {
    return std::unexpected(address.error());
  }
  std::vector<std::uint8_t> package;
  auto got =
      get(package_agent_,
          Get{stop_.get_token(), release.url, "application/octet-stream", settings_.user_agent,
              kPackageLimit, settings_.allow_loopback_http, "update package"},
          [&](std::string_view data, std::optional<std::uint64_t> total) {
            // Space is reserved once, on the first chunk, and only for an announced size within
            // the limit, so a false Content-Length cannot trigger a huge allocation.
            if (package.empty() && total && *total <= kPackageLimit) package.reserve(*total);
            package.insert(package.end(), data.begin(), data.end());
            if (on_chunk) on_chunk(data.size(), total);
          });
  if (!got) return std::unexpected(got.error());
  if (!is_success(got->status)) {
    return std::unexpected(fmt::format("Download request failed with status: {}", got->status));
  }
  return package;
}

void HttpUpdater::stop() {
  // The request is one-way: later get_token() calls return already-stopped tokens.
  stop_.request_stop();
}

std::expected<void, std::string> HttpUpdater::verify(const Release& release,
                                                     std::span<const std::uint8_t> package) {
  if (settings_.pubkey.empty()) return std::unexpected(std::string(kNoKey));
  auto key = minisign::parse_public_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = minisign::parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  // The trusted comment is trusted only once the signature over the package has passed, so the
  // version rule comes after.
  if (auto verified = minisign::verify(*key, *signature, package); !verified) return verified;
  return minisign::check_signed_version(signature->trusted_comment, release.version,
                                        settings_.require_signed_version);
}

std::expected<void, std::string> HttpUpdater::can_install() {
  // Without an installer, the updater can check, download and verify, but not install.
  if (!installer_) return std::unexpected(std::string(kCannotInstall));
  return installer_->can_install();
}

std::expected<void, std::string> HttpUpdater::check_package(std::span<const std::uint8_t> package) {
  if (!installer_) return std::unexpected(std::string(kCannotInstall));
  return installer_->check(package);
}

std::expected<void, std::string> HttpUpdater::install(const Release& release,
                                                      std::span<const std::uint8_t> package) {
  // A package that fails verification never reaches the installer, even when the caller skipped
  // verify(). Verification errors also take precedence over a missing installer.
  if (auto verified = verify(release, package); !verified) return verified;
  if (!installer_) return std::unexpected(std::string(kCannotInstall));
  return installer_->install(package);
}

}  // namespace tallowmarch::app
