# The `kirva-archive` command: a script over kirva.archive, for the build tree and for the
# install.  Included by python/CMakeLists.txt once KIRVA_PYTHON_INSTALL_DIR is known.

# Build tree: build/python/kirva-archive finds the build tree's package.
set(KIRVA_ARCHIVE_PACKAGE_PARENT ${CMAKE_CURRENT_BINARY_DIR})
configure_file(kirva-archive.in ${CMAKE_CURRENT_BINARY_DIR}/kirva-archive @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)

# Install: <prefix>/bin/kirva-archive finds <prefix>/<python dir> relative to itself.
file(RELATIVE_PATH KIRVA_ARCHIVE_PACKAGE_PARENT "/p/${CMAKE_INSTALL_BINDIR}"
     "/p/${KIRVA_PYTHON_INSTALL_DIR}")
configure_file(kirva-archive.in ${CMAKE_CURRENT_BINARY_DIR}/install/kirva-archive @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/install/kirva-archive
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# The archive's tests start Dask clusters and run the command; the archive code is pure
# Python over the package, whose compiled parts the package's own tests already run under
# the sanitizers, so the sanitizer build leaves them out.
if(KIRVA_TESTS AND NOT KIRVA_SANITIZE)
  add_test(NAME python_archive
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
            ${PROJECT_SOURCE_DIR}/tests/archive)
  set_tests_properties(python_archive PROPERTIES
    TIMEOUT 900
    ENVIRONMENT "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;KIRVA_ARCHIVE=${CMAKE_CURRENT_BINARY_DIR}/kirva-archive;KIRVA_MAKE_CAPTURE=$<TARGET_FILE:kirva-make-capture>;KIRVA_LIBRARY=$<TARGET_SONAME_FILE:kirva>")
  # The health site, read in headless Chromium; the index's screenshot lands in the build tree.
  add_test(NAME python_report
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
            ${PROJECT_SOURCE_DIR}/tests/report)
  set_tests_properties(python_report PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;KIRVA_ARCHIVE=${CMAKE_CURRENT_BINARY_DIR}/kirva-archive;KIRVA_MAKE_CAPTURE=$<TARGET_FILE:kirva-make-capture>;KIRVA_REPORT_SCREENSHOT=${CMAKE_BINARY_DIR}/report-screenshot.png")
endif()
