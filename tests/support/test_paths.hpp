#pragma once
// Where a test finds the tree's own files and the programs the build made. The paths are
// compiled into one file only, so no other test's compile carries the clone's location and
// a second clone compiles them from the cache.

#include <filesystem>

namespace qfh::testing {

std::filesystem::path testdata_dir();     // the project's testdata folder
std::filesystem::path source_dir();       // the top of the source tree
std::filesystem::path binary_dir();       // the top of the build folder
std::filesystem::path service_program();  // the qfh-service program this build made

}  // namespace qfh::testing
