# SPDX-License-Identifier: MIT
# Installation of the library for application developers, included at the end of
# src/CMakeLists.txt: libzumf32 with its SONAME, the public headers, the CMake package
# (find_package(zumf32 CONFIG) -> zumf32::zumf32), zumf32.pc, the library's manual page and the
# Python binding. Every installed file finds the others relative to its own place, so a tree
# installed with `cmake --install BUILD --prefix ANY` works where it lands.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# libzumf32.so.3 is the SONAME: every 3.x release keeps the interface of 3.00 (the registry key
# the library reads is "...\3.00"), so applications linked against 3.21 keep running on later
# 3.x libraries. The file itself carries the full version, 3.21.0.
if(NOT WIN32)
  set_target_properties(zumf32 PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# Consumers of the installed package see the installed headers, never the source tree.
set_property(TARGET zumf32 PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${ZUMF_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The unversioned libzumf32.so link belongs to the development component only: a runtime
# installation (cmake --install --component runtime) carries libzumf32.so.3 and its file alone.
install(TARGETS zumf32 EXPORT zumf32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES
    ${ZUMF_INCLUDE_DIR}/zumf32.h
    ${ZUMF_INCLUDE_DIR}/zumf32_results.h
    ${ZUMF_INCLUDE_DIR}/zumf32_driver.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(ZUMF_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zumf32)
install(EXPORT zumf32Targets NAMESPACE zumf32:: DESTINATION ${ZUMF_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zumf32Config.cmake.in
  ${CMAKE_BINARY_DIR}/package/zumf32Config.cmake
  INSTALL_DESTINATION ${ZUMF_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zumf32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zumf32Config.cmake ${CMAKE_BINARY_DIR}/package/zumf32ConfigVersion.cmake
  DESTINATION ${ZUMF_CMAKE_PACKAGE_DIR} COMPONENT development)

# zumf32.pc names its prefix relative to its own folder (${pcfiledir}).
file(RELATIVE_PATH ZUMF_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZUMF_PC_TO_PREFIX "${ZUMF_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zumf32.pc.in ${CMAKE_BINARY_DIR}/package/zumf32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zumf32.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${CMAKE_SOURCE_DIR}/doc/zumf32.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# One page per function group (zumf32-files(3), ...) and one per function that includes its
# group's page, so that `man QXOpenFile` finds it; made from the FUNCTIONS section of zumf32(3).
set(ZUMF_MAN_GROUPS_DIR ${CMAKE_BINARY_DIR}/man/man3)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/groups.stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/doc/zumf32.3 -DOUTPUT=${ZUMF_MAN_GROUPS_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/man_groups.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/man/groups.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/zumf32.3 ${CMAKE_SOURCE_DIR}/cmake/man_groups.cmake
  COMMENT "Manual pages of the function groups")
add_custom_target(zumf32_man_pages ALL DEPENDS ${CMAKE_BINARY_DIR}/man/groups.stamp)
install(DIRECTORY ${ZUMF_MAN_GROUPS_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# The Python binding (pure ctypes): the package, plus the path from it to the installed library.
set(ZUMF_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the zumf32 Python package is installed, relative to the prefix")
file(RELATIVE_PATH ZUMF_PYTHON_TO_LIBDIR /prefix/${ZUMF_PYTHON_INSTALL_DIR}/zumf32
  /prefix/${CMAKE_INSTALL_LIBDIR})
if(WIN32)
  file(RELATIVE_PATH ZUMF_PYTHON_TO_LIBDIR /prefix/${ZUMF_PYTHON_INSTALL_DIR}/zumf32
    /prefix/${CMAKE_INSTALL_BINDIR})
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/zumf32_python_location.py.in
  ${CMAKE_BINARY_DIR}/package/_location.py @ONLY)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/python/zumf32
  DESTINATION ${ZUMF_PYTHON_INSTALL_DIR} COMPONENT python
  PATTERN __pycache__ EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/package/_location.py
  DESTINATION ${ZUMF_PYTHON_INSTALL_DIR}/zumf32 COMPONENT python)

# The licence, with the other documents.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The --json layout description, beside the manual pages.
install(FILES ${CMAKE_SOURCE_DIR}/doc/json-schema.md ${CMAKE_SOURCE_DIR}/doc/zumf-json-schema.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
