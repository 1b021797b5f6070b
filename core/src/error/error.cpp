/*
 * Builds CoreError values through one factory per kind: Io also keeps a path and an error code,
 * and Scan also keeps the scan id. display() turns each kind into one line of text, adding a
 * prefix for every kind except Message.
 */
#include <tallowmarch/error.hpp>

#include <fmt/format.h>

#include "util/paths.hpp"

namespace tallowmarch {

CoreError CoreError::Io(std::filesystem::path path, std::string detail, std::error_code code) {
  CoreError e(Kind::Io, std::move(detail));
  e.path_ = std::move(path);
  e.code_ = code;
  return e;
}

CoreError CoreError::SavedVariables(std::string text) {
  return CoreError(Kind::SavedVariables, std::move(text));
}

CoreError CoreError::Scan(std::string scan_id, std::string message) {
  CoreError e(Kind::Scan, std::move(message));
  e.scan_id_ = std::move(scan_id);
  return e;
}

CoreError CoreError::Prices(std::string text) {
  return CoreError(Kind::Prices, std::move(text));
}
CoreError CoreError::Network(std::string text) {
  return CoreError(Kind::Network, std::move(text));
}
CoreError CoreError::Message(std::string text) {
  return CoreError(Kind::Message, std::move(text));
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Io:
      // The path goes through lossy text so that a path that is not UTF-8 still prints; code_ is
      // not shown.
      return fmt::format("{}: {}", util::lossy_text(path_), text_);
    case Kind::SavedVariables:
      return fmt::format("couldn't read saved variables: {}", text_);
    case Kind::Scan:
      return fmt::format("scan {}: {}", scan_id_, text_);
    case Kind::Prices:
      return fmt::format("price data: {}", text_);
    case Kind::Network:
      return fmt::format("network: {}", text_);
    case Kind::Message:
      // Message text is shown without any prefix.
      return text_;
  }
  // Reached only if kind_ holds a value outside the enum.
  return text_;
}

}  // namespace tallowmarch
