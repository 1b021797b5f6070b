#pragma once

#include <expected>
#include <string>

#include <tallowmarch/status.hpp>

namespace tallowmarch::app {

// The page's JSON form of a Status: compact, every key present in a fixed
// order, rows as objects, absent values as null. The reply of the command
// "status" and the payload of the event "status".
//
// Fails with a text when a path (in `paths` or `installs`) is not valid
// UTF-8. Other strings are already text; a stray invalid byte in them is
// written as U+FFFD rather than failing the whole Status.
std::expected<std::string, std::string> status_to_json(const Status& status);

}  // namespace tallowmarch::app
