# Read by CTest in the sanitizer build (QFH_SANITIZE): every test, and every program a test
# starts, runs with these options. The leak checker unwinds each allocation fully, so that a
# report names its caller even through libraries built without frame pointers, and skips only
# the libraries' own leaks listed in lsan.supp. Options already set in the environment win.
set(ENV{ASAN_OPTIONS} "fast_unwind_on_malloc=0:$ENV{ASAN_OPTIONS}")
set(ENV{LSAN_OPTIONS} "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0:$ENV{LSAN_OPTIONS}")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:$ENV{UBSAN_OPTIONS}")
