#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tallowmarch::app {

// A page call's answer: JSON text, or a rejection text.
using PageReply = std::expected<std::string, std::string>;

// Answers one page call; called exactly once, from any thread.
using Responder = std::function<void(PageReply)>;

// One call of a page command: its name, its keyed arguments (a JSON object)
// and how to answer it.
struct PageCall {
  std::string command;
  nlohmann::json args;
  Responder respond;
};

}  // namespace tallowmarch::app
