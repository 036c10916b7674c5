#pragma once
#include "util/error.hpp"

namespace wp::app {
// The start-up sequence; returns only with the error of a step before the server
// connections start, otherwise it blocks for the life of the process.
Error startServer(bool registerOnly);
}  // namespace wp::app
