// Built against the engine's public headers alone: a program that uses the
// engine needs nothing from inside it.
#include <tallowmarch/channel.hpp>
#include <tallowmarch/command.hpp>
#include <tallowmarch/engine.hpp>
#include <tallowmarch/error.hpp>
#include <tallowmarch/http.hpp>
#include <tallowmarch/log.hpp>
#include <tallowmarch/status.hpp>
