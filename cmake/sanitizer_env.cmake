# Read by CTest in the sanitizer build (QFH_SANITIZE): every test, and every program a test
# starts, runs with these options. The leak checker skips only the libraries' own leaks listed
# in lsan.supp; the test programs whose leaks pass through those libraries unwind every
# allocation in full (FULL_STACKS in qfh.cmake), so that a report names its caller there too.
# Options already set in the environment win.
set(ENV{LSAN_OPTIONS} "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0:$ENV{LSAN_OPTIONS}")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:$ENV{UBSAN_OPTIONS}")
