# The Debian package (cpack -G DEB, run by scripts/package): /usr/bin/korvane and
# desktop/'s files. Its Depends are the "## runtime" section of
# scripts/packages.txt, read through scripts/package-list, the same list that
# scripts/install-deps installs, so the two cannot drift apart.

# Packaging needs only the program and desktop/'s files, which scripts/package
# builds: installing does not wait for the test suites and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(korvane_packages_txt ${PROJECT_SOURCE_DIR}/scripts/packages.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvane_packages_txt})
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-list --section runtime
  OUTPUT_VARIABLE korvane_runtime_packages
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ", " korvane_depends "${korvane_runtime_packages}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane developers")
set(CPACK_PACKAGE_CONTACT "Korvane developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${korvane_depends}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video phone for SIP calls")
# CPack indents the lines; Debian wants them short.
set(CPACK_PACKAGE_DESCRIPTION "Korvane is a small desktop video phone: one window where you type who to
call, click CALL, ANSWER or END, and see the far end's video beside your own
preview. It speaks SIP with VP8 video and Opus, PCMU or PCMA audio, so it
calls, and is called by, other Korvanes and standard SIP phones.")
include(CPack)
