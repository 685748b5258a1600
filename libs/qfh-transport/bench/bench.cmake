# Sealed-frame throughput against raw ChaCha20-Poly1305, and handshakes per second.
qfh_benchmark(qfh-transport-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/sealed_bench.cpp
  DEPS qfh-transport OpenSSL::Crypto)
