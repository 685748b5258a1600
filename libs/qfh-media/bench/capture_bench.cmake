# X11 capture of a 1920x1080 Xvfb screen: every frame changed, and nothing changed.
qfh_benchmark(qfh-capture-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/capture_bench.cpp
  DEPS qfh-media qfh-test-headers PkgConfig::X11)
