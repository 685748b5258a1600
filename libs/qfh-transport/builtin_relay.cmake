# The built-in relay line of this build, from the top-level cache variable QFH_BUILTIN_RELAY
# ("host[:port][,port...]#<32 hex digits>", empty by default: then a build has no relay unless
# the settings name one). A generated header carries it, since a "#" cannot travel in a -D flag.
# Included from this folder's CMakeLists.txt.
string(REPLACE "\\" "\\\\" qfh_builtin_relay_text "${QFH_BUILTIN_RELAY}")
string(REPLACE "\"" "\\\"" qfh_builtin_relay_text "${qfh_builtin_relay_text}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/qfh_builtin_relay.h
     CONTENT "#define QFH_BUILTIN_RELAY \"${qfh_builtin_relay_text}\"\n")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/relay_config.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMPILE_DEFINITIONS QFH_HAVE_BUILTIN_RELAY_H)
