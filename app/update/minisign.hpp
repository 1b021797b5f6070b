#pragma once

// minisign public keys and signatures, as the update manifest carries them:
// each is the standard base64 of the whole file that the minisign program
// writes. libsodium does the cryptography; only the file format is read here.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tallowmarch::app::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 of the data; "Ed": over the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The base64 of a public-key file: an untrusted comment line, then the key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// The base64 of a signature file: untrusted comment, signature line, trusted
// comment, global signature.
std::expected<Signature, std::string> parse_signature(std::string_view base64_file);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// The signature of `data` and of its trusted comment, under `key`.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);

// A version text without its leading "v" characters, as both the signed and
// the announced versions are compared.
std::string_view without_leading_v(std::string_view version);

// The version that the trusted comment names against the version that the
// manifest announced: the first tab-separated field that starts with
// "version:" gives the signed version.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced,
                                                      bool require_signed_version);

}  // namespace tallowmarch::app::minisign
