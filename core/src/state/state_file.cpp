#include "state/state_file.hpp"

#include <sodium.h>

#include <algorithm>

#include "platform/file_kind.hpp"
#include "platform/random_id.hpp"

namespace tallowmarch::state {

namespace {

// Pieces of this size: small enough to stay in the cache, large enough that
// the per-piece work vanishes beside the hashing.
constexpr size_t kBlock = 64 * 1024;

using Key = std::array<unsigned char, crypto_shorthash_siphashx24_KEYBYTES>;

const Key& process_key() {
  static const Key key = [] {
    Key k{};
    for (size_t at = 0; at < k.size(); at += 8) {
      // Without the system's random source the key is fixed: collisions
      // stay as unlikely by chance, only no longer secret.
      const uint64_t r = platform::random_seed().value_or(0x9e3779b97f4a7c15u * (at + 1));
      for (size_t i = 0; i < 8; ++i) k[at + i] = static_cast<unsigned char>(r >> (8 * i));
    }
    return k;
  }();
  return key;
}

}  // namespace

Digest::Digest() {
  block_.reserve(kBlock);
}

void Digest::hash_block(std::string_view block) {
  unsigned char out[crypto_shorthash_siphashx24_BYTES];
  crypto_shorthash_siphashx24(out, reinterpret_cast<const unsigned char*>(block.data()),
                              block.size(), process_key().data());
  hashes_.append(reinterpret_cast<const char*>(out), sizeof out);
}

void Digest::update(std::string_view bytes) {
  length_ += bytes.size();
  if (!block_.empty()) {
    const size_t take = std::min(kBlock - block_.size(), bytes.size());
    block_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (block_.size() < kBlock) return;
    hash_block(block_);
    block_.clear();
  }
  while (bytes.size() >= kBlock) {
    hash_block(bytes.substr(0, kBlock));
    bytes.remove_prefix(kBlock);
  }
  block_.append(bytes);
}

Digest::Value Digest::finish() {
  hash_block(block_);
  for (size_t i = 0; i < 8; ++i) hashes_.push_back(static_cast<char>(length_ >> (8 * i)));
  Value out;
  crypto_shorthash_siphashx24(out.data(), reinterpret_cast<const unsigned char*>(hashes_.data()),
                              hashes_.size(), process_key().data());
  return out;
}

Digest::Value summary_digest(const State& s) {
  Digest digest;
  digest.update(summary_json(s));
  return digest.finish();
}

void StateFile::remember(const std::filesystem::path& path,
                         const std::optional<platform::FileVersion>& v,
                         const Digest::Value& summary) {
  if (v && v->settled) {
    known_.emplace(Known{path, *v, summary});
  } else {
    known_.reset();
  }
}

Result<void> StateFile::save(const State& s, const std::filesystem::path& data_dir) {
  const auto path = state_path(data_dir);
  const auto version = platform::file_version(path);
  const bool same_file =
      known_ && version && known_->version.same(*version) && known_->path.native() == path.native();
  const auto summary = summary_digest(s);
  if (same_file && summary == known_->summary) return {};

  const std::string bytes = to_json(s);
  // Unknown or changed since: what the file holds decides. This is also how
  // the first save after a load leaves an unchanged file alone.
  if (!same_file && version && platform::regular_file_holds(path, bytes)) {
    remember(path, version, summary);
    return {};
  }

  // Just written, the file's version is not settled: the next save compares
  // the file.
  known_.reset();
  return write_file(data_dir, bytes);
}

}  // namespace tallowmarch::state
