#include "test_paths.hpp"

namespace qfh::testing {

std::filesystem::path testdata_dir() { return QFH_TESTDATA; }
std::filesystem::path source_dir() { return QFH_SOURCE_DIR; }
std::filesystem::path binary_dir() { return QFH_BINARY_DIR; }
std::filesystem::path service_program() {
  return std::filesystem::path(QFH_BINARY_DIR) / "bin" / "qfh-service";
}

}  // namespace qfh::testing
