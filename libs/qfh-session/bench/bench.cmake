# 8 MiB screen units through host_sender over the loopback Noise channel, beside a plain loop
# sending the same chunks with send_chunk on an identical channel.
qfh_benchmark(qfh-session-bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/host_sender_bench.cpp
  DEPS qfh-session qfh-test-support)
