/*
 * Serves price files set by the test under GET /v1/prices/<path>. A per-path canned reply is
 * answered first, without any token check. Otherwise the ingest bearer token is required, an
 * unknown path gets 404, and a stored file is sent as JSON with its ETag, or as a bodiless 304
 * when If-None-Match matches. The FakeNetwork setters at the end fill the two maps and compute an
 * ETag when none is given.
 */
#include "price_files.hpp"

#include "network.hpp"

namespace tallowmarch::fakenet {
namespace {

// RFC 9110 section 13.1.2: If-None-Match uses the weak comparison.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  // Weak comparison: "W/" is dropped on both sides, so W/"a" matches "a".
  auto strip_weak = [](std::string_view tag) {
    return tag.starts_with("W/") ? tag.substr(2) : tag;
  };
  std::size_t pos = 0;
  // The <= visits the item after the last comma. For example, "x", W/"y" checks "x" and then
  // W/"y". Blank items are skipped.
  while (pos <= if_none_match.size()) {
    auto end = if_none_match.find(',', pos);
    if (end == std::string_view::npos) end = if_none_match.size();
    auto tag = if_none_match.substr(pos, end - pos);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*" || (!tag.empty() && strip_weak(tag) == strip_weak(etag))) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

void PriceFiles::install_routes() {
  server.http.Get("/v1/prices/(.+)", server.wrap(Endpoint::Prices, [this](auto& req, auto& res) {
    price_file(req, res);
  }));
}

void PriceFiles::price_file(const Request& req, httplib::Response& res) {
  // For example, /v1/prices/eu/all.json gives the key eu/all.json.
  const std::string path = req.path.substr(std::string_view("/v1/prices/").size());
  std::optional<Canned> reply;
  {
    std::lock_guard lock(server.mutex);
    if (auto it = replies.find(path); it != replies.end()) reply = it->second;
  }
  // The canned reply was copied under the lock, so it is sent after the lock is released.
  if (reply) return reply_canned(res, *reply);
  if (!server.ingest_token_ok(req, res)) return;
  std::lock_guard lock(server.mutex);
  auto it = files.find(path);
  if (it == files.end()) return reply_text(res, 404, "not found");
  // The ETag is set before the match test, so a 304 carries it too.
  res.set_header("ETag", it->second.etag);
  if (auto tags = req.header("if-none-match"); tags && etag_matches(*tags, it->second.etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(it->second.bytes, "application/json");
}

std::string FakeNetwork::prices_url() const {
  return impl_->server.base_url() + "/v1/prices";
}

void FakeNetwork::set_price_file(std::string path, std::string bytes,
                                 std::optional<std::string> etag) {
  std::lock_guard lock(impl_->server.mutex);
  // A given etag is stored exactly as passed, without quotes being added.
  std::string tag = etag ? std::move(*etag) : etag_for(bytes);
  impl_->prices.files[std::move(path)] = PriceFiles::File{std::move(bytes), std::move(tag)};
}

void FakeNetwork::remove_price_file(std::string_view path) {
  std::lock_guard lock(impl_->server.mutex);
  auto& files = impl_->prices.files;
  if (auto it = files.find(path); it != files.end()) files.erase(it);
}

void FakeNetwork::set_price_reply(std::string path, Canned reply) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->prices.replies[std::move(path)] = std::move(reply);
}

void FakeNetwork::clear_price_reply(std::string_view path) {
  std::lock_guard lock(impl_->server.mutex);
  auto& replies = impl_->prices.replies;
  if (auto it = replies.find(path); it != replies.end()) replies.erase(it);
}

}  // namespace tallowmarch::fakenet
