#include "app/entry.hpp"

int main(int argc, char** argv) { return wp::app::Main(argc, argv); }
