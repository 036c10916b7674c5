#pragma once

namespace wp::app {
// The process entry: parses the command line and runs the service.
int Main(int argc, char** argv);
}  // namespace wp::app
