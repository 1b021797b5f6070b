/*
 * Reads minisign public-key and signature files, each given as the base64 of the whole file, and
 * checks a package and a version against them with libsodium. Each file is decoded, split into
 * lines and checked for its line count and comment prefixes. Its key or signature line is then
 * decoded a second time and cut at fixed offsets into algorithm, key id and key or signature
 * bytes. `verify` takes a key and signature parsed this way. `check_signed_version` reads the
 * trusted comment, which means something only once `verify` has accepted it.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "config/version.hpp"

namespace tallowmarch::app::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Decoding is strict: the text must be standard base64 with no ignored characters, and a parse
// that stops short of the end also fails. The buffer holds the longest possible result, three
// bytes per four characters plus slack, and is then cut to the decoded length.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n"); a last line
// without a line end counts, a final empty one does not.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // For "a\r\nb\n" this gives "a" and "b". "a\n\n" gives "a" and one empty line, which then
    // fails the parsers' exact line counts.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `what` only names the file in the error text.
std::expected<std::string, std::string> decode_file(std::string_view base64_file,
                                                    std::string_view what) {
  auto bytes = decode_base64(base64_file);
  if (!bytes) return std::unexpected(fmt::format("the {} is not valid base64", what));
  return std::string(bytes->begin(), bytes->end());
}

// Copies exactly N bytes. Each caller's size check has already fixed the span's length, e.g. 8
// bytes of key id at offset 2.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::span<const std::uint8_t> from) {
  std::copy_n(from.begin(), N, out.begin());
}

}  // namespace

// Strips every leading 'v': "vv1.2" gives "1.2". For "vvv" no other character is found, so the
// clamp to the size gives an empty text.
std::string_view without_leading_v(std::string_view version) {
  return version.substr(std::min(version.find_first_not_of('v'), version.size()));
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string text;
  // Walking the bytes from the end prints the most significant first: bytes 01 through 08 print as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  constexpr std::string_view what = "update public key";
  auto file = decode_file(base64_file, what);
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(
        "the update public key is not a minisign public key (a comment line and a key line)");
  }
  auto key = decode_base64(lines[1]);
  // 42 bytes are the two algorithm letters, the 8-byte key id and the 32-byte Ed25519 key, at the
  // offsets read below.
  if (!key || key->size() != 42) {
    return std::unexpected("the update public key's key line is not a minisign key");
  }
  if ((*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::unexpected("the update public key is not an Ed25519 minisign key");
  }
  PublicKey out;
  copy_to(out.key_id, std::span(*key).subspan(2, 8));
  copy_to(out.key, std::span(*key).subspan(10, 32));
  return out;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_file) {
  auto file = decode_file(base64_file, "update signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(
        "the update signature is not a minisign signature file (comment, signature, trusted "
        "comment and global signature lines)");
  }
  auto signature = decode_base64(lines[1]);
  if (!signature || signature->size() != 74) {
    return std::unexpected("the update signature's signature line is not a minisign signature");
  }
  // The first two decoded bytes name the algorithm. 74 bytes are these two, the 8-byte key id and
  // the 64-byte signature.
  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return std::unexpected(
        fmt::format("the update signature uses an unknown algorithm \"{}\"", algorithm));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected("the update signature's global signature line is not a signature");
  }
  Signature out;
  // With "ED" the signature covers a BLAKE2b hash of the data; with "Ed" it covers the data
  // itself. `verify` picks its message from this flag.
  out.prehashed = algorithm == "ED";
  copy_to(out.key_id, std::span(*signature).subspan(2, 8));
  copy_to(out.signature, std::span(*signature).subspan(10, 64));
  // The text is kept byte for byte, because the global signature covers exactly these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(out.global_signature, std::span(*global));
  return out;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  // sodium_init may run on every call; only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  if (signature.key_id != key.key_id) {
    return std::unexpected(
        fmt::format("the update was signed with the key {}, but this build trusts only the key {}",
                    key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The digest is the 64-byte BLAKE2b output that prehashed signatures cover; without prehashing
  // it goes unused.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> message = data;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the update package does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. A changed
  // trusted comment therefore fails here even when the package itself matches.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the update signature's trusted comment does not match its signature");
  }
  return {};
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced,
                                                      bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  std::string_view rest = trusted_comment;
  // Fields are tab-separated and the first "version:" field wins: "timestamp:1\tversion:v1.4.0"
  // gives "v1.4.0". A comment without a tab is one field.
  while (!signed_version) {
    const auto tab = rest.find('\t');
    const auto field = rest.substr(0, tab);
    if (field.starts_with("version:")) signed_version = field.substr(8);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    if (!require_signed_version) return {};
    return std::unexpected(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  const auto signed_semver = parse_semver(without_leading_v(*signed_version));
  const auto announced_semver = parse_semver(without_leading_v(announced));
  // Both texts lose their leading 'v' and are compared as versions, so "v1.4.0" equals "1.4.0".
  // When either fails to parse, the raw texts are compared instead, and there the 'v' counts.
  const bool same = signed_semver && announced_semver ? *signed_semver == *announced_semver
                                                      : *signed_version == announced;
  if (same) return {};
  return std::unexpected(fmt::format(
      "The update was signed for version {} but the update endpoint announced version {}. The "
      "endpoint response may have been tampered with to force installing a different release.",
      *signed_version, announced));
}

}  // namespace tallowmarch::app::minisign
