#include "app/entry.hpp"

namespace wp::app {
int Main(int, char**) { return 1; }
}  // namespace wp::app
