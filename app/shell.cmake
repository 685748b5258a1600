# The desktop shell of `app` (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator) with its embedded
# web front-end. Included from app/CMakeLists.txt after qfh-app-lib and app are defined.
set(qfh_shell_dir ${CMAKE_CURRENT_LIST_DIR})
set(qfh_ui_dir ${qfh_shell_dir}/ui)
set(qfh_ui_dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(qfh_ui_assets ${CMAKE_CURRENT_BINARY_DIR}/ui_assets.cpp)

# Build tool: compresses the built front-end into a C++ table.
add_executable(qfh-embed-assets ${qfh_shell_dir}/src/shell/tools/embed_assets.cpp
                                ${qfh_shell_dir}/src/shell/assets.cpp)
target_include_directories(qfh-embed-assets PRIVATE ${qfh_shell_dir}/src)
target_link_libraries(qfh-embed-assets PRIVATE qfh-base PkgConfig::ZLIB)

# The front-end: Vite builds it (the npm packages come from scripts/install-deps).
find_program(QFH_NPM npm REQUIRED)
file(GLOB_RECURSE qfh_ui_inputs CONFIGURE_DEPENDS ${qfh_ui_dir}/src/* ${qfh_ui_dir}/public/*)
list(FILTER qfh_ui_inputs EXCLUDE REGEX "\\.test\\.ts$")
add_custom_command(
  OUTPUT ${qfh_ui_dist}/index.html
  COMMAND sh -c "test -d node_modules || ${QFH_NPM} ci --no-audit --no-fund --loglevel=error"
  COMMAND ${QFH_NPM} run --silent build -- --outDir ${qfh_ui_dist} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${qfh_ui_dir}
  DEPENDS ${qfh_ui_inputs} ${qfh_ui_dir}/index.html ${qfh_ui_dir}/package.json
          ${qfh_ui_dir}/package-lock.json ${qfh_ui_dir}/vite.config.ts ${qfh_ui_dir}/tsconfig.json
  COMMENT "Building the web front-end"
  VERBATIM)
add_custom_command(
  OUTPUT ${qfh_ui_assets}
  COMMAND qfh-embed-assets ${qfh_ui_dist} ${qfh_ui_assets}
  DEPENDS qfh-embed-assets ${qfh_ui_dist}/index.html
  COMMENT "Embedding the web front-end"
  VERBATIM)

file(GLOB qfh_shell_sources CONFIGURE_DEPENDS ${qfh_shell_dir}/src/shell/*.cpp)
add_library(qfh-app-shell STATIC ${qfh_shell_sources} ${qfh_ui_assets})
target_include_directories(qfh-app-shell PUBLIC ${qfh_shell_dir}/src)
target_link_libraries(qfh-app-shell PUBLIC qfh-base PkgConfig::GTK PkgConfig::WEBKIT
                                    PRIVATE PkgConfig::APPINDICATOR PkgConfig::ZLIB)

# The commands reach the shell (application handle, bridge) from the app's modules.
if(TARGET qfh-app-lib)
  target_link_libraries(qfh-app-lib PUBLIC qfh-app-shell)
endif()
if(TARGET app)
  target_link_libraries(app PRIVATE qfh-app-shell)
endif()

# ---- tests ----
set(qfh_shell_tests ${qfh_shell_dir}/tests/shell)
file(GLOB qfh_shell_unit_tests CONFIGURE_DEPENDS ${qfh_shell_tests}/*_test.cpp)
if(qfh_shell_unit_tests)
  qfh_test_program(qfh-app-shell-tests SOURCES ${qfh_shell_unit_tests} DEPS qfh-app-shell)
endif()

if(EXISTS ${qfh_shell_tests}/harness.cpp)
  # Helpers of the system test: a program on the same shell with test commands, an X11 probe
  # and a stand-in tray host on a private session bus.
  add_executable(qfh-shell-harness ${qfh_shell_tests}/harness.cpp)
  target_link_libraries(qfh-shell-harness PRIVATE qfh-app-shell OpenSSL::Crypto)
  add_executable(qfh-shell-xprobe ${qfh_shell_tests}/xprobe.cpp)
  target_link_libraries(qfh-shell-xprobe PRIVATE PkgConfig::X11)
  add_executable(qfh-shell-trayhost ${qfh_shell_tests}/trayhost.cpp)
  target_link_libraries(qfh-shell-trayhost PRIVATE PkgConfig::GTK)
  add_executable(qfh-shell-sshd ${qfh_shell_tests}/sshd_helper.cpp)
  target_link_libraries(qfh-shell-sshd PRIVATE qfh-test-support)
  # The app's own host engine for the Files tab's checks.
  add_executable(qfh-shell-filehost ${qfh_shell_tests}/file_host.cpp)
  target_include_directories(qfh-shell-filehost PRIVATE ${qfh_shell_dir}/tests)
  target_link_libraries(qfh-shell-filehost PRIVATE qfh-app-lib qfh-test-support)
  if(TARGET app)
    find_program(QFH_NODE node REQUIRED)
    add_test(NAME app-shell-system
             COMMAND ${QFH_NODE} ${qfh_shell_tests}/system_test.mjs
                     --app $<TARGET_FILE:app> --harness $<TARGET_FILE:qfh-shell-harness>
                     --xprobe $<TARGET_FILE:qfh-shell-xprobe> --trayhost $<TARGET_FILE:qfh-shell-trayhost>
                     --sshd $<TARGET_FILE:qfh-shell-sshd> --filehost $<TARGET_FILE:qfh-shell-filehost>
                     --out ${CMAKE_CURRENT_BINARY_DIR}/shell-artefacts)
    # Apart from the other tests that start the app with its web engine: under their load the
    # launches' waits were missed.
    set_tests_properties(app-shell-system PROPERTIES TIMEOUT 300 PROCESSORS 2 RESOURCE_LOCK qfh-system-apps)
    # Hosting in the real app against controllers of tests/support, in a sandbox of its own.
    if(TARGET qfh-test-controller-program)
      add_test(NAME app-hosting-system
               COMMAND ${QFH_NODE} ${qfh_shell_tests}/hosting_system_test.mjs
                       --app $<TARGET_FILE:app> --controller $<TARGET_FILE:qfh-test-controller-program>
                       --xprobe $<TARGET_FILE:qfh-shell-xprobe>
                       --out ${CMAKE_CURRENT_BINARY_DIR}/hosting-artefacts)
      set_tests_properties(app-hosting-system PROPERTIES TIMEOUT 300 PROCESSORS 2 RESOURCE_LOCK qfh-system-apps)
    endif()
  endif()
endif()

add_test(NAME app-ui-vitest COMMAND ${QFH_NPM} test --silent WORKING_DIRECTORY ${qfh_ui_dir})
set_tests_properties(app-ui-vitest PROPERTIES TIMEOUT 300)
