/*
 * Serves the fake update host: a manifest at GET /app/latest.json and package files at GET
 * /app/packages/<name>. Tests set what each route returns through FakeNetwork setters, which write
 * UpdateHost fields under server.mutex, and the handlers read those fields under the same mutex.
 * Each package is sent in one of three delivery forms: with a Content-Length, unsized (ended by
 * closing the connection), or chunked.
 */
#include "update_host.hpp"

#include <algorithm>
#include <memory>

#include "network.hpp"

namespace tallowmarch::fakenet {

void UpdateHost::install_routes() {
  server.http.Get("/app/latest.json", server.wrap(Endpoint::Manifest, [this](auto&, auto& res) {
    manifest_file(res);
  }));
  server.http.Get(
      "/app/packages/(.+)",
      server.wrap(Endpoint::Packages, [this](auto& req, auto& res) { package_file(req, res); }));
}

void UpdateHost::manifest_file(httplib::Response& res) {
  std::lock_guard lock(server.mutex);
  // manifest_reply starts as NotFound, so the manifest route answers 404 until a test picks a
  // reply.
  switch (manifest_reply) {
    case ManifestReply::Body:
      return reply_canned(res, Canned{200, manifest, "application/json"});
    case ManifestReply::NoContent:
      res.status = 204;
      return;
    case ManifestReply::NotFound:
      return reply_text(res, 404, "not found");
    // Serves an HTML page with status 200, so a client cannot rely on the status alone to reject
    // the manifest.
    case ManifestReply::NotJson:
      return reply_canned(res, html_page(200));
  }
}

void UpdateHost::package_file(const Request& req, httplib::Response& res) {
  // The route regex (.+) guarantees at least one character after the prefix, so name is never
  // empty.
  const std::string name = req.path.substr(std::string_view("/app/packages/").size());
  std::optional<Package> package;
  {
    std::lock_guard lock(server.mutex);
    // Copies the package while the lock is held and sends it after the lock is released, so a
    // concurrent set_package cannot change bytes mid-send.
    if (auto it = packages.find(name); it != packages.end()) package = it->second;
  }
  if (!package) return reply_text(res, 404, "not found");
  res.status = package->status;
  constexpr auto type = "application/octet-stream";
  if (package->delivery == PackageDelivery::Sized) return res.set_content(package->bytes, type);
  // The provider lambda outlives this call, so the bytes move into shared ownership that the
  // lambda keeps alive.
  auto bytes = std::make_shared<std::string>(std::move(package->bytes));
  const bool chunked = package->delivery == PackageDelivery::Chunked;
  // httplib calls this repeatedly with the offset already sent, and each call writes at most
  // kPackagePiece bytes.
  auto write_piece = [bytes, chunked](std::size_t offset, httplib::DataSink& sink) {
    if (offset < bytes->size()) {
      return sink.write(bytes->data() + offset, std::min(kPackagePiece, bytes->size() - offset));
    }
    if (chunked) {
      sink.done();
      return true;
    }
    // cpp-httplib would keep the connection open; failing here closes it, which is what
    // ends a body without a length.
    return false;
  };
  if (chunked) {
    res.set_chunked_content_provider(type, write_piece);
  } else {
    // Without a length or chunking, the client can only find the end of the body when the
    // connection closes.
    res.set_header("Connection", "close");
    res.set_content_provider(type, write_piece);
  }
}

std::string FakeNetwork::manifest_url() const {
  return impl_->server.base_url() + "/app/latest.json";
}

// Also switches the reply to Body, so a test needs only this one call to serve the given manifest.
void FakeNetwork::set_manifest(std::string body) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->updates.manifest = std::move(body);
  impl_->updates.manifest_reply = ManifestReply::Body;
}

void FakeNetwork::set_manifest_reply(ManifestReply reply) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->updates.manifest_reply = reply;
}

std::string FakeNetwork::package_url(std::string_view name) const {
  return impl_->server.base_url() + "/app/packages/" + std::string(name);
}

// Replaces any package already stored under the same name. A status other than 200 is still sent
// along with the bytes.
void FakeNetwork::set_package(std::string name, std::string bytes, PackageDelivery delivery,
                              int status) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->updates.packages[std::move(name)] =
      UpdateHost::Package{std::move(bytes), delivery, status};
}

}  // namespace tallowmarch::fakenet
