# SPDX-License-Identifier: MIT
# The test suite on Windows, included at the end of tests/CMakeLists.txt when the targets exist.
#  - Test sources get the few POSIX calls they use (tests/support/win32/: setenv, mkdtemp, dlopen)
#    and the C runtime's localtime_r.
#  - The fixture names the simulator drivers by their bare names, so the library finds them
#    through the system's search order (the programs' folder), as TYPEn names on Windows are.
#  - Test drivers export every function under its plain name.
#  - Sources that exercise the POSIX side only are left out, each for the reason given.
set(ZUMF_WIN32_TEST_SHIM ${CMAKE_CURRENT_SOURCE_DIR}/support/win32)

get_property(zumf_test_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(target ${zumf_test_targets})
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "EXECUTABLE|LIBRARY")
    continue()
  endif()
  target_include_directories(${target} PRIVATE ${ZUMF_WIN32_TEST_SHIM})
  target_compile_definitions(${target} PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)
  target_compile_options(${target} PRIVATE "SHELL:-include ${ZUMF_WIN32_TEST_SHIM}/posix_compat.h")
  # An unbraced `if (c) ASSERT_EQ(...)` warns here, inside GoogleTest's own macro, where the Linux
  # build (GoogleTest as a system header) is silent.
  target_compile_options(${target} PRIVATE -Wno-dangling-else)
endforeach()

get_target_property(support_definitions zumf_test_support INTERFACE_COMPILE_DEFINITIONS)
list(FILTER support_definitions EXCLUDE REGEX "^SKEINSIM_(NATIVE_)?PATH=")
list(APPEND support_definitions SKEINSIM_PATH="SKEINSIM.DLL" SKEINSIM_NATIVE_PATH="SKEINSIM_NATIVE.DLL")
set_target_properties(zumf_test_support PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS "${support_definitions}"
  COMPILE_DEFINITIONS "${support_definitions}")

foreach(target ${ZUMF_TEST_DRIVER_TARGETS})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
endforeach()

# Left out on Windows:
#  abi/exports_test.cpp        lists the shared object's dynamic symbols with nm -D; the DLL's
#                              export table is checked by abi/exports_win32_test.cpp and by
#                              scripts/test-windows with objdump.
#  unit/registry_file_test.cpp the registry file that the POSIX build reads in place of the
#                              registry; the Windows library reads the real registry.
#  sim/sessions_test.cpp       driver names mapped to lib<name>.so, copies of shared objects and
#                              a child's library path: the POSIX loader's rules.
set(ZUMF_POSIX_ONLY_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/registry_file_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/sessions_test.cpp)
foreach(target abi_tests unit_tests sim_tests)
  if(TARGET ${target})
    get_target_property(sources ${target} SOURCES)
    list(REMOVE_ITEM sources ${ZUMF_POSIX_ONLY_TESTS})
    if(sources)
      set_target_properties(${target} PROPERTIES SOURCES "${sources}")
    endif()
  endif()
endforeach()

# The simulator's own tests start probe processes through the support library, whose fixture
# object also calls the library.
if(TARGET skeinsim_tests)
  target_link_libraries(skeinsim_tests PRIVATE zumf32)
endif()

# The tick and sleep hooks are found by name in the test program's own export table.
foreach(target ${zumf_test_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,--export-all-symbols)
  endif()
endforeach()

# Programs the tests start from other folders (helper programs, the C examples) find the simulator
# drivers by their bare names in their own folder, as an application ships its port drivers.
set(ZUMF_WIN32_DRIVER_FOLDERS ${CMAKE_BINARY_DIR}/testprograms ${CMAKE_BINARY_DIR}/examples)
set(driver_copies)
foreach(folder ${ZUMF_WIN32_DRIVER_FOLDERS})
  list(APPEND driver_copies
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:skeinsim> $<TARGET_FILE:skeinsim_native> ${folder})
endforeach()
add_custom_target(win32_driver_copies ALL ${driver_copies} DEPENDS skeinsim skeinsim_native VERBATIM)
foreach(target sim_tests skeinsim_tests)
  if(TARGET ${target})
    add_dependencies(${target} win32_driver_copies)
  endif()
endforeach()
