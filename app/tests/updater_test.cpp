/*
 * Tests HttpUpdater against a fake HTTP server and the real minisign tool. Keys are made once per
 * suite, and tools/release.sh builds a signed package and manifest from a generated executable;
 * FakeNetwork then serves them. The cases cover signature checks and the signed-version rule,
 * manifest parsing, endpoint fallback, https and size limits, chunked downloads, and the full
 * check, download, verify and install path. Suite state lives in static pointers set up in
 * SetUpTestSuite. Each test gets its own RecordingInstaller, a cleared request log and a manifest
 * that answers 404.
 */
#include "update/http_updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <fakenet/fakenet.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "config/identity.hpp"
#include "config/updater.hpp"
#include "tempdir.hpp"
#include "update/minisign.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using fakenet::FakeNetwork;
using fakenet::ManifestReply;
using fakenet::PackageDelivery;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exact text expected when require_signed_version is on and the trusted comment carries no version
// field at all.
constexpr std::string_view kNoSignedVersion =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// Builds the exact mismatch error. For example, signed_for("0.3.1", "0.3.0") names the signed
// 0.3.1 first and the announced 0.3.0 second.
std::string signed_for(std::string_view signed_version, std::string_view announced) {
  return "The update was signed for version " + std::string(signed_version) +
         " but the update endpoint announced version " + std::string(announced) +
         ". The endpoint response may have been tampered with to force installing a different "
         "release.";
}

// Runs a tool the tests need, its standard output dropped; a failure of the
// test when it does not succeed.
void run_tool(std::vector<std::string> argv,
              std::map<std::string, std::optional<std::string>> env = {}) {
  // The name is copied first because argv is moved into the run request on the next line.
  const std::string name = argv[0];
  auto ran =
      test::run({.argv = std::move(argv), .env = std::move(env), .out = test::Stream::null()});
  // A non-fatal expectation: the caller carries on after a tool failure, and the message gives
  // either the exit description or the run error.
  EXPECT_TRUE(ran && ran->exit.success())
      << name << ": " << (ran ? ran->exit.describe() : ran.error());
}

std::string base64(std::string_view bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
  // buffer is one byte longer than the text and pop_back removes that NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded output is never longer than its base64 text, so text.size() bytes suffice; the buffer
  // is then trimmed to the length actually written.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // A decode failure is only an expectation, so the function still returns whatever the buffer
  // holds.
  EXPECT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  out.resize(length);
  return out;
}

// The error text of a result, or `otherwise` when it succeeded.
template <typename Result>
std::string failure(const Result& result, std::string otherwise = "") {
  // With the default empty otherwise, a success compares unequal to any non-empty expected error,
  // so EXPECT_EQ on failure() catches unexpected successes.
  return result ? otherwise : result.error();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // A view over the string's own bytes, so the string must outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A throwaway minisign key pair made by the real minisign.
struct Key {
  fs::path secret;
  std::string public_base64;  // the configured form: base64 of the .pub file
};

Key make_key(const fs::path& dir, const std::string& name) {
  const fs::path pub = dir / (name + ".pub");
  const fs::path secret = dir / (name + ".key");
  // -W writes the secret key without a password, so release.sh can sign later without a prompt.
  run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()});
  // The whole .pub file, comment line included, is base64-encoded, which is the form
  // UpdaterSettings::pubkey takes.
  return {secret, base64(test::read_file(pub))};
}

// What tools/release.sh wrote for one release.
struct Made {
  std::string package;
  std::string package_name;
  Json manifest;
  Release release() const {
    // Only the linux-x86_64-bin entry is read. The two empty fields between version and url are
    // left unset, so these releases carry only what verify needs.
    const Json& entry = manifest["platforms"]["linux-x86_64-bin"];
    return Release{manifest["version"].get<std::string>(), std::nullopt, std::nullopt,
                   entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
  }
};

class RecordingInstaller final : public PackageInstaller {
 public:
  // Each package passed to install, copied byte for byte in call order.
  std::vector<std::vector<std::uint8_t>> installed;
  std::expected<void, std::string> can_install() override { return {}; }
  std::expected<void, std::string> check(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override {
    installed.emplace_back(package.begin(), package.end());
    // Returns the error text "installed" so a test can tell that the installer was reached without
    // anything being replaced.
    return std::unexpected("installed");
  }
};

class Updater : public ::testing::Test {
 protected:
  // The directory, both keys, the fake network and the sample program are made once and shared by
  // every test through the static pointers below. TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    key_ = new Key(make_key(dir_->path(), "release"));
    other_key_ = new Key(make_key(dir_->path(), "other"));
    net_ = new FakeNetwork;
    // A program that answers --version as the release tool asks, then a tail
    // large enough for many chunks, and not a text.
    std::string program =
        "#!/bin/sh\n[ \"$1\" = --version ] && echo \"Tallowmarch $TALLOWMARCH_TEST_VERSION\"\n"
        "exit 0\n";
    // Appends 300,000 bytes of (i * 7919) >> 3 truncated to char. This gives a repeatable,
    // non-text tail long enough to arrive in several chunks.
    for (std::uint32_t i = 0; i < 300'000; ++i) program += static_cast<char>((i * 7919u) >> 3);
    test::write_file(dir_->path() / "tallowmarch", program);
    // owner_all makes the script executable, since the release tool runs it to ask its version.
    fs::permissions(dir_->path() / "tallowmarch", fs::perms::owner_all);
  }
  // Freed in reverse order of creation, so the temporary directory goes last.
  static void TearDownTestSuite() {
    delete net_;
    delete other_key_;
    delete key_;
    delete dir_;
  }
  void SetUp() override {
    // Each test starts with an empty request log and a 404 manifest, so a test that never sets a
    // manifest sees the not-found path.
    net_->clear_requests();
    net_->set_manifest_reply(ManifestReply::NotFound);
  }

  UpdaterSettings config() const {
    // Points at the fake server's manifest and trusts the suite key. It demands a signed version
    // and accepts the fake server's plain http address through allow_loopback_http.
    return UpdaterSettings{
        .endpoints = {net_->manifest_url()},
        .pubkey = key_->public_base64,
        .require_signed_version = true,
        .platforms = {"linux-x86_64-bin", "linux-x86_64"},
        .running_version = running_version().value(),
        .user_agent = updater_user_agent(),
        .allow_loopback_http = true,
    };
  }

  // Runs tools/release.sh and serves the package it made.
  Made release(const std::string& version, const std::vector<std::string>& options = {},
               const Key* key = nullptr, PackageDelivery delivery = PackageDelivery::Sized) const {
    // The static counter gives each release its own numbered output directory, so earlier packages
    // and manifests are never overwritten.
    const fs::path out = dir_->path() / ("out" + std::to_string(++releases_));
    // The order is executable, secret key (the suite key unless another is given), version, base
    // address for package links and output directory. Extra options follow.
    std::vector<std::string> argv = {RELEASE_SCRIPT,
                                     (dir_->path() / "tallowmarch").string(),
                                     (key ? key : key_)->secret.string(),
                                     version,
                                     net_->base_url() + "/app/packages",
                                     out.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    // The same version goes into the environment so the sample program's --version answer matches
    // what the tool is asked to publish.
    run_tool(std::move(argv), {{"TALLOWMARCH_TEST_VERSION", version}});
    Made made;
    made.manifest = Json::parse(test::read_file(out / "latest.json"));
    const std::string url = made.manifest["platforms"]["linux-x86_64-bin"]["url"];
    // The package file name is the last path segment of the manifest's URL, and the package is
    // served under that name with the chosen delivery.
    made.package_name = url.substr(url.rfind('/') + 1);
    made.package = test::read_file(out / made.package_name);
    net_->set_package(made.package_name, made.package, delivery);
    return made;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline Key* key_ = nullptr;
  static inline Key* other_key_ = nullptr;
  static inline FakeNetwork* net_ = nullptr;
  static inline int releases_ = 0;
  // A fresh installer for each test, so installed always starts empty.
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
};

// An executable whose --version names another version is not published.
TEST_F(Updater, TheReleaseToolRefusesAnExecutableOfAnotherVersion) {
  // The program answers for whatever TALLOWMARCH_TEST_VERSION holds. Both a different release and
  // a pre-release of the same numbers must make the tool fail without writing latest.json.
  const fs::path out = dir_->path() / "refused";
  const std::vector<std::string> tool = {
      RELEASE_SCRIPT, (dir_->path() / "tallowmarch").string(), key_->secret.string(),
      "0.3.0",        net_->base_url() + "/app/packages",      out.string()};
  for (const std::string answer : {"0.2.0", "0.3.0-rc.1"}) {
    SCOPED_TRACE(answer);
    const auto ran = test::run({.argv = tool,
                                .env = {{"TALLOWMARCH_TEST_VERSION", answer}},
                                .out = test::Stream::null(),
                                .err = test::Stream::capture()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->exit.success());
    EXPECT_THAT(ran->err, HasSubstr("is not Tallowmarch 0.3.0: its --version answers"));
    EXPECT_FALSE(fs::exists(out / "latest.json"));
  }
}

// --- Signatures and the version rule ---

TEST_F(Updater, VerifiesWhatTheRealMinisignSignedAndRefusesTheRest) {
  // TrustedComment edits the version in the signature's trusted comment and announces the edited
  // version too. Only the comment's own signature can then catch the change.
  enum class Tamper { None, Package, TrustedComment };
  struct Case {
    std::string name;
    std::vector<std::string> options;
    const Key* key;
    Tamper tamper;
    std::optional<std::string> error;  // none: accepted
    // When set, the whole error text must match; otherwise only its start.
    bool exact = false;
  };
  const std::vector<Case> cases = {
      {"prehashed", {}, key_, Tamper::None, std::nullopt},
      {"legacy", {"--legacy"}, key_, Tamper::None, std::nullopt},
      {"legacy zip", {"--legacy", "--zip"}, key_, Tamper::None, std::nullopt},
      {"another key", {}, other_key_, Tamper::None, "the update was signed with the key "},
      {"tampered package",
       {},
       key_,
       Tamper::Package,
       "the update package does not match its signature"},
      {"tampered legacy package",
       {"--legacy"},
       key_,
       Tamper::Package,
       "the update package does not match its signature"},
      {"tampered trusted comment",
       {},
       key_,
       Tamper::TrustedComment,
       "the update signature's trusted comment does not match its signature"},
      {"no version field",
       {"--comment", "timestamp:1700000000\tfile:tallowmarch"},
       key_,
       Tamper::None,
       std::string(kNoSignedVersion),
       true},
      {"version with a leading v",
       {"--comment", "version:v0.3.0"},
       key_,
       Tamper::None,
       std::nullopt},
      {"version among other fields",
       {"--comment", "timestamp:1\tversion:0.3.0\tfile:x"},
       key_,
       Tamper::None,
       std::nullopt},
      {"another version",
       {"--comment", "version:0.3.1"},
       key_,
       Tamper::None,
       signed_for("0.3.1", "0.3.0"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Made made = release("0.3.0", c.options, c.key);
    Release r = made.release();
    std::string package = made.package;
    // Flips the lowest bit of the middle byte, which changes the content but not the length.
    if (c.tamper == Tamper::Package) package[package.size() / 2] ^= 1;
    if (c.tamper == Tamper::TrustedComment) {
      // The signature field is base64 of the whole .sig file, so it is decoded, edited as text and
      // re-encoded.
      std::string file = unbase64(r.signature);
      const auto at = file.find("version:0.3.0");
      ASSERT_NE(at, std::string::npos);
      // 13 is the length of "version:0.3.0", so the replacement changes one digit and keeps the
      // file's length.
      file.replace(at, 13, "version:0.3.1");
      r.signature = base64(file);
      r.version = "0.3.1";
    }
    // A new updater for each case, because the key and release differ from case to case.
    HttpUpdater updater(config(), installer_);
    auto verified = updater.verify(r, bytes_of(package));
    if (!c.error) {
      EXPECT_TRUE(verified) << verified.error();
    } else if (c.exact) {
      EXPECT_EQ(failure(verified), *c.error);
    } else {
      EXPECT_THAT(failure(verified), StartsWith(*c.error));
    }
  }
}

TEST_F(Updater, RefusesMalformedKeysAndSignatures) {
  const Made made = release("0.3.0");
  const std::string file = unbase64(made.release().signature);
  // Rebuilds the signature file without line number skip, counted from zero. Each kept line keeps
  // its newline.
  const auto lines_without = [&](std::size_t skip) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; start < file.size(); ++i) {
      const auto end = file.find('\n', start) + 1;
      if (i != skip) out += file.substr(start, end - start);
      start = end;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string public_key;
    std::string signature;
    std::string error;
  };
  // lines_without(3) drops the fourth line. lines_without(2) plus a trusted comment line re-adds
  // that line at the end, out of order. Both must be refused as not being a signature file.
  const std::vector<Case> cases = {
      {"signature not base64", key_->public_base64, "not base64!",
       "the update signature is not valid base64"},
      {"signature without its global line", key_->public_base64, base64(lines_without(3)),
       "the update signature is not a minisign signature file"},
      {"signature file with its lines swapped", key_->public_base64,
       base64(lines_without(2) + "trusted comment: version:0.3.0\n"),
       "the update signature is not a minisign signature file"},
      {"public key not base64", "%%%", made.release().signature,
       "the update public key is not valid base64"},
      {"public key of another kind", base64("untrusted comment: x\nAAAA\n"),
       made.release().signature, "the update public key's key line is not a minisign key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = config();
    // Only the key and the signature vary; the package and the rest of the release are the ones
    // release.sh made.
    settings.pubkey = c.public_key;
    HttpUpdater updater(settings, installer_);
    Release r = made.release();
    r.signature = c.signature;
    EXPECT_THAT(failure(updater.verify(r, bytes_of(made.package))), StartsWith(c.error));
  }
}

// Calls minisign::check_signed_version directly with a trusted comment and an announced version.
// The cases expect several rules. Only a tab-separated field beginning exactly with lowercase
// version: counts, and the first such field decides. A leading v is tolerated for semantic
// versions but not for other text. Pre-release and build parts must match.
TEST(SignedVersion, FollowsTheTrustedCommentRule) {
  struct Case {
    std::string comment;
    std::string announced;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"version:0.3.0", "0.3.0", std::nullopt},
      {"version:v0.3.0", "0.3.0", std::nullopt},
      {"version:0.3.0", "v0.3.0", std::nullopt},
      {"version:vv0.3.0", "v0.3.0", std::nullopt},
      {"timestamp:1\tversion:0.3.0", "0.3.0", std::nullopt},
      {"version:0.3.0\tversion:0.4.0", "0.3.0", std::nullopt},
      {"version:0.3.0+build.7", "0.3.0+build.7", std::nullopt},
      {"version:0.3.0+build.7", "0.3.0", signed_for("0.3.0+build.7", "0.3.0")},
      {"version:0.3.0-rc.1", "0.3.0", signed_for("0.3.0-rc.1", "0.3.0")},
      {"version:0.4.0\tversion:0.3.0", "0.3.0", signed_for("0.4.0", "0.3.0")},
      // Texts that are no semantic versions must match byte for byte, "v" included.
      {"version:nightly", "nightly", std::nullopt},
      {"version:vnightly", "nightly", signed_for("vnightly", "nightly")},
      {"version:", "0.3.0", signed_for("", "0.3.0")},
      {"", "0.3.0", std::string(kNoSignedVersion)},
      {"file:x version:0.3.0", "0.3.0", std::string(kNoSignedVersion)},
      {"Version:0.3.0", "0.3.0", std::string(kNoSignedVersion)},
  };
  for (const auto& c : cases) {
    auto checked = minisign::check_signed_version(c.comment, c.announced, true);
    if (c.error) {
      EXPECT_EQ(failure(checked), *c.error) << c.comment;
    } else {
      EXPECT_TRUE(checked) << c.comment << ": " << checked.error();
    }
  }
  // With the requirement off, a comment lacking any version field is accepted.
  EXPECT_TRUE(minisign::check_signed_version("timestamp:1", "0.3.0", false));
}

// --- The manifest ---

Json entry(std::string url) {
  return {{"url", std::move(url)}, {"signature", "c2lnbmF0dXJl"}};
}

TEST_F(Updater, ReadsTheManifestAsTheHostServesIt) {
  // Every accepted case must report this url, so every entry in the table points to it.
  const std::string url = net_->package_url("p");
  struct Case {
    std::string name;
    std::optional<Json> body;  // none: the mode alone
    ManifestReply reply = ManifestReply::Body;
    std::optional<std::string> offered;  // the release version, none: no update
    std::optional<std::string> error = std::nullopt;
    bool exact = true;
  };
  const Json platforms = {{"linux-x86_64-bin", entry(url)}};
  // The older, equal and next pre-release rows place the running version at 0.2.0-beta.1: no
  // update at or below it, an offer above it. Top-level url and signature serve when platforms is
  // absent, and the date rows expect a lower-case t and fractional seconds to pass while an
  // impossible day or a missing zone fails.
  const std::vector<Case> cases = {
      {"204", std::nullopt, ManifestReply::NoContent, std::nullopt},
      {"404", std::nullopt, ManifestReply::NotFound, std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON", std::nullopt, ManifestReply::NotJson, std::nullopt,
       "the updater response is not valid JSON: ", false},
      {"not an object", Json::array({"0.3.0"}), ManifestReply::Body, std::nullopt,
       "the updater response is not a JSON object"},
      {"platforms", Json{{"version", "0.3.0"}, {"platforms", platforms}}, ManifestReply::Body,
       "0.3.0"},
      {"name for version", Json{{"name", "0.3.0"}, {"platforms", platforms}}, ManifestReply::Body,
       "0.3.0"},
      {"no version", Json{{"platforms", platforms}}, ManifestReply::Body, std::nullopt,
       "the `version` field was not set on the updater response"},
      {"version with a leading v", Json{{"version", "v0.3.0"}, {"platforms", platforms}},
       ManifestReply::Body, "v0.3.0"},
      {"version not semantic", Json{{"version", "0.3"}, {"platforms", platforms}},
       ManifestReply::Body, std::nullopt,
       "the updater response's version `0.3` is not a semantic version"},
      {"top-level url and signature",
       Json{{"version", "0.3.0"}, {"url", url}, {"signature", "c2ln"}}, ManifestReply::Body,
       "0.3.0"},
      {"missing url", Json{{"version", "0.3.0"}, {"signature", "c2ln"}}, ManifestReply::Body,
       std::nullopt, "the `url` field was not set on the updater response"},
      {"missing signature", Json{{"version", "0.3.0"}, {"url", url}}, ManifestReply::Body,
       std::nullopt, "the `signature` field was not set on the updater response"},
      {"no matching platform",
       Json{{"version", "0.3.0"},
            {"url", url},
            {"signature", "c2ln"},
            {"platforms", {{"windows-x86_64-nsis", entry(url)}}}},
       ManifestReply::Body, std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-bin\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {"platform fallback",
       Json{{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry(url)}}}},
       ManifestReply::Body, "0.3.0"},
      {"platform entry without signature",
       Json{{"version", "0.3.0"}, {"platforms", {{"linux-x86_64-bin", {{"url", url}}}}}},
       ManifestReply::Body, std::nullopt,
       "the `signature` field was not set on the updater response"},
      {"older", Json{{"version", "0.1.9"}, {"platforms", platforms}}, ManifestReply::Body,
       std::nullopt},
      {"older pre-release", Json{{"version", "0.2.0-alpha.3"}, {"platforms", platforms}},
       ManifestReply::Body, std::nullopt},
      {"equal", Json{{"version", "0.2.0-beta.1"}, {"platforms", platforms}}, ManifestReply::Body,
       std::nullopt},
      {"next pre-release", Json{{"version", "0.2.0-beta.2"}, {"platforms", platforms}},
       ManifestReply::Body, "0.2.0-beta.2"},
      {"the release", Json{{"version", "0.2.0"}, {"platforms", platforms}}, ManifestReply::Body,
       "0.2.0"},
      {"good pub_date",
       Json{{"version", "0.3.0"},
            {"pub_date", "2026-02-28t23:59:59.25+01:00"},
            {"platforms", platforms}},
       ManifestReply::Body, "0.3.0"},
      {"pub_date off the calendar",
       Json{{"version", "0.3.0"}, {"pub_date", "2026-02-30T10:00:00Z"}, {"platforms", platforms}},
       ManifestReply::Body, std::nullopt,
       "the `pub_date` field of the updater response, `2026-02-30T10:00:00Z`, is not an RFC 3339 "
       "date and time"},
      {"pub_date without a zone",
       Json{{"version", "0.3.0"}, {"pub_date", "2026-02-01T10:00:00"}, {"platforms", platforms}},
       ManifestReply::Body, std::nullopt, "the `pub_date` field", false},
      {"notes not text", Json{{"version", "0.3.0"}, {"notes", 3}, {"platforms", platforms}},
       ManifestReply::Body, std::nullopt, "the `notes` field of the updater response is not text"},
      {"package over plain http elsewhere",
       Json{{"version", "0.3.0"},
            {"platforms", {{"linux-x86_64-bin", entry("http://example.com/p")}}}},
       ManifestReply::Body, std::nullopt,
       "the update address http://example.com/p does not use https, which the updater requires"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body) {
      net_->set_manifest(c.body->dump());
    } else {
      net_->set_manifest_reply(c.reply);
    }
    HttpUpdater updater(config(), installer_);
    auto checked = updater.check();
    if (c.error) {
      // An error must arrive as a failed check, not as a successful check that offers nothing.
      ASSERT_FALSE(checked);
      if (c.exact) {
        EXPECT_EQ(checked.error(), *c.error);
      } else {
        EXPECT_THAT(checked.error(), StartsWith(*c.error));
      }
    } else {
      ASSERT_TRUE(checked) << checked.error();
      // Success can still mean no update, so the inner optional must be set exactly when a version
      // is expected.
      ASSERT_EQ(checked->has_value(), c.offered.has_value());
      if (c.offered) {
        EXPECT_EQ((*checked)->version, *c.offered);
        EXPECT_EQ((*checked)->url, url);
      }
    }
  }
}

TEST_F(Updater, AReleaseCarriesItsNotesDateAndPlatformEntry) {
  // Notes with quotes and a newline check that they pass through release.sh's JSON and the
  // updater's parsing unchanged.
  const Made made = release("0.3.0", {"--notes", "Faster \"scans\"\nand more"});
  net_->set_manifest(made.manifest.dump());
  HttpUpdater updater(config(), installer_);
  auto checked = updater.check();
  ASSERT_TRUE(checked && *checked) << failure(checked, "no update");
  const Release& r = **checked;
  EXPECT_EQ(r.version, "0.3.0");
  EXPECT_EQ(r.notes, "Faster \"scans\"\nand more");
  EXPECT_EQ(r.pub_date, made.manifest["pub_date"].get<std::string>());
  EXPECT_EQ(r.url, net_->package_url(made.package_name));
  EXPECT_EQ(r.signature, made.release().signature);

  // Exactly one manifest request is expected, with a JSON accept header and a user agent built
  // from kVersion.
  const auto requests = net_->requests_to("/app/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "tallowmarch-updater/" + std::string(kVersion));
}

// Both keys are present. The one listed first in config().platforms wins, whatever their order in
// the manifest.
TEST_F(Updater, PicksTheFirstPlatformKeyOfThisBuild) {
  net_->set_manifest(Json{{"version", "0.3.0"},
                          {"platforms",
                           {{"linux-x86_64", entry(net_->package_url("plain"))},
                            {"linux-x86_64-bin", entry(net_->package_url("bin"))}}}}
                         .dump());
  HttpUpdater updater(config(), installer_);
  auto checked = updater.check();
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->url, net_->package_url("bin"));
}

TEST_F(Updater, TriesTheEndpointsInOrder) {
  net_->set_manifest(
      Json{{"version", "0.3.0"}, {"url", net_->package_url("p")}, {"signature", "c2ln"}}.dump());
  // A closed port: a transport failure.
  const std::string closed = [] {
    // A server that is made and destroyed at once leaves a base address whose port no longer takes
    // connections.
    FakeNetwork gone;
    return gone.base_url();
  }();
  auto settings = config();

  // /elsewhere.json is not served, so the first endpoint fails and the second is used. The log
  // shows the first was still tried once.
  settings.endpoints = {net_->base_url() + "/elsewhere.json", net_->manifest_url()};
  auto checked = HttpUpdater(settings, installer_).check();
  ASSERT_TRUE(checked && *checked) << failure(checked, "no update");
  EXPECT_EQ(net_->requests_to("/elsewhere.json").size(), 1u);

  settings.endpoints = {closed + "/app/latest.json", net_->manifest_url()};
  checked = HttpUpdater(settings, installer_).check();
  EXPECT_TRUE(checked && *checked) << failure(checked, "no update");

  // With no endpoint left, the transport error of the closed port becomes the result, prefixed
  // with the address tried.
  settings.endpoints = {closed + "/app/latest.json"};
  checked = HttpUpdater(settings, installer_).check();
  EXPECT_THAT(failure(checked), StartsWith("could not fetch " + closed + "/app/latest.json: "));

  // A bad manifest is the error once no endpoint gives a good one.
  net_->set_manifest("{\"version\": \"0.3.0\"}");
  // Both endpoints are tried in order; the 404 of the first gives way to the parse error of the
  // second.
  settings.endpoints = {net_->base_url() + "/elsewhere.json", net_->manifest_url()};
  EXPECT_EQ(failure(HttpUpdater(settings, installer_).check()),
            "the `url` field was not set on the updater response");
}

TEST_F(Updater, RefusesPlainHttpAndOversizedManifests) {
  net_->set_manifest(
      Json{{"version", "0.3.0"}, {"url", net_->package_url("p")}, {"signature", "c2ln"}}.dump());
  auto settings = config();
  // With loopback http off, both check and download refuse before any request goes out, as
  // request_count confirms.
  settings.allow_loopback_http = false;
  HttpUpdater strict(settings, installer_);
  EXPECT_EQ(failure(strict.check()), "the update address " + net_->manifest_url() +
                                         " does not use https, which the updater requires");
  EXPECT_EQ(failure(strict.download(Release{"0.3.0", {}, {}, net_->package_url("p"), "c2ln"}, {})),
            "the update address " + net_->package_url("p") +
                " does not use https, which the updater requires");
  EXPECT_EQ(net_->request_count(), 0u);

  settings.allow_loopback_http = true;
  // Allowing loopback http does not extend to a host elsewhere, and non-http schemes are refused
  // by scheme even without a host.
  settings.endpoints = {"http://example.com/app/latest.json"};
  EXPECT_THAT(failure(HttpUpdater(settings, installer_).check()), HasSubstr("does not use https"));
  // Addresses without a host are refused for their scheme too, not as malformed.
  for (const std::string address :
       {"file:///etc/passwd", "file://localhost/etc/passwd", "ftp://example.com/x"}) {
    settings.endpoints = {address};
    EXPECT_EQ(failure(HttpUpdater(settings, installer_).check()),
              "the update address " + address + " does not use https, which the updater requires");
  }
  // An https address with no host is reported as an invalid URL, not as a scheme problem.
  settings.endpoints = {"https://"};
  EXPECT_EQ(failure(HttpUpdater(settings, installer_).check()),
            "the update address https:// is not a valid URL");

  // One byte over kManifestLimit is refused, with the limit named as 1 MiB in the message.
  net_->set_manifest(std::string(kManifestLimit + 1, ' '));
  EXPECT_EQ(failure(HttpUpdater(config(), installer_).check()),
            "the update manifest at " + net_->manifest_url() +
                " is larger than the 1 MiB the updater accepts");
}

TEST_F(Updater, ABuildWithoutAKeyAcceptsNothing) {
  const Made made = release("0.3.0");
  net_->set_manifest(made.manifest.dump());
  auto settings = config();
  // An empty pubkey turns off checking, verifying and installing alike, with no network request
  // and nothing reaching the installer.
  settings.pubkey.clear();
  HttpUpdater updater(settings, installer_);
  const std::string no_key =
      "This build of Tallowmarch has no update key, so it neither checks for nor accepts updates";
  EXPECT_EQ(failure(updater.check()), no_key);
  EXPECT_EQ(failure(updater.verify(made.release(), bytes_of(made.package))), no_key);
  EXPECT_EQ(failure(updater.install(made.release(), bytes_of(made.package))), no_key);
  EXPECT_TRUE(installer_->installed.empty());
  EXPECT_EQ(net_->request_count(), 0u);

  auto built = updater_settings();
  ASSERT_TRUE(built) << built.error();
  // The build's own settings are held to the same rule only when that build carries no key.
  if (built->pubkey.empty()) {
    EXPECT_EQ(failure(HttpUpdater(*built, installer_).check()), no_key);
  }
}

// Settings built into this binary: signed versions required, both platform keys in order, one
// https endpoint and loopback http off.
TEST(UpdaterSettings, AreThisBuildsOwn) {
  const auto settings = updater_settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->require_signed_version);
  EXPECT_EQ(settings->platforms, (std::vector<std::string>{"linux-x86_64-bin", "linux-x86_64"}));
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_THAT(settings->endpoints[0], StartsWith("https://"));
  EXPECT_EQ(updater_user_agent(), "tallowmarch-updater/0.2.0-beta.1");
  EXPECT_FALSE(settings->allow_loopback_http);
  EXPECT_EQ(to_string(settings->running_version), kVersion);
}

// --- The package ---

TEST_F(Updater, DownloadsReportingEveryChunk) {
  struct Case {
    PackageDelivery delivery;
    bool total_known;
  };
  // Sized delivery must report the package length as the total on every chunk; unsized and chunked
  // delivery report no total.
  for (const auto& c : {Case{PackageDelivery::Sized, true}, Case{PackageDelivery::Unsized, false},
                        Case{PackageDelivery::Chunked, false}}) {
    SCOPED_TRACE(static_cast<int>(c.delivery));
    const Made made = release("0.3.0", {}, nullptr, c.delivery);
    net_->clear_requests();
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    HttpUpdater updater(config(), installer_);
    auto package = updater.download(made.release(), [&](std::size_t length, auto total) {
      chunks.emplace_back(length, total);
    });
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(std::string(package->begin(), package->end()), made.package);
    // More than one chunk is required, which the large tail of the sample program is there to
    // produce.
    EXPECT_GT(chunks.size(), 1u);
    std::size_t sum = 0;
    for (const auto& [length, total] : chunks) {
      sum += length;
      EXPECT_EQ(total,
                c.total_known ? std::optional<std::uint64_t>(made.package.size()) : std::nullopt);
    }
    // The chunk lengths must add up to exactly the package size, so no bytes are reported twice or
    // missed.
    EXPECT_EQ(sum, made.package.size());
    EXPECT_TRUE(updater.verify(made.release(), *package));

    const auto requests = net_->requests_to("/app/packages/" + made.package_name);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("user-agent"), updater_user_agent());
  }
}

TEST_F(Updater, AFailingStatusIsTheDownloadsError) {
  // 304 counts as a failure just like 404 and 500, and in every case the receiver is never called.
  for (const int status : {404, 500, 304}) {
    SCOPED_TRACE(status);
    net_->set_package("broken", "a body that is no package", PackageDelivery::Sized, status);
    int chunks = 0;
    auto package = HttpUpdater(config(), installer_)
                       .download(Release{"0.3.0", {}, {}, net_->package_url("broken"), "c2ln"},
                                 [&](std::size_t, auto) { ++chunks; });
    EXPECT_EQ(failure(package), "Download request failed with status: " + std::to_string(status));
    EXPECT_EQ(chunks, 0);
  }
  // A package the server lacks gives the same 404 message; an empty receiver is accepted here.
  auto missing =
      HttpUpdater(config(), installer_)
          .download(Release{"0.3.0", {}, {}, net_->package_url("no-such-package"), "c2ln"}, {});
  EXPECT_EQ(failure(missing), "Download request failed with status: 404");
}

TEST_F(Updater, AReceiverThatThrowsStopsTheDownload) {
  const Made made = release("0.3.0");
  int chunks = 0;
  auto package = HttpUpdater(config(), installer_).download(made.release(), [&](std::size_t, auto) {
    // Throws on the second chunk. The exception text ends the download error, and no third chunk
    // is delivered.
    if (++chunks == 2) throw std::runtime_error("no room");
  });
  EXPECT_EQ(failure(package),
            "the transfer of " + net_->package_url(made.package_name) + " stopped: no room");
  EXPECT_EQ(chunks, 2);
}

TEST_F(Updater, CheckDownloadVerifyInstall) {
  // 0.2.0 must still be offered as newer than the running build; --zip packs the package as an
  // archive.
  const Made made = release("0.2.0", {"--zip"});
  net_->set_manifest(made.manifest.dump());
  HttpUpdater updater(config(), installer_);
  auto checked = updater.check();
  ASSERT_TRUE(checked && *checked) << failure(checked, "no update");
  auto package = updater.download(**checked, {});
  ASSERT_TRUE(package) << package.error();
  ASSERT_TRUE(updater.verify(**checked, *package));
  // "installed" is RecordingInstaller's own error text, so seeing it proves the verified package
  // reached the installer.
  EXPECT_EQ(failure(updater.install(**checked, *package)), "installed");
  ASSERT_EQ(installer_->installed.size(), 1u);
  EXPECT_EQ(installer_->installed[0], *package);

  // install checks the package again before the installer sees it.
  auto tampered = *package;
  // Flipping the last byte after a good verify shows that install verifies again and refuses
  // before calling the installer.
  tampered.back() ^= 1;
  EXPECT_EQ(failure(updater.install(**checked, tampered)),
            "the update package does not match its signature");
  EXPECT_EQ(installer_->installed.size(), 1u);

  // A null installer makes install fail with its own message.
  EXPECT_EQ(failure(HttpUpdater(config(), nullptr).install(**checked, *package)),
            "This build of Tallowmarch cannot install updates");
}

}  // namespace
}  // namespace tallowmarch::app
