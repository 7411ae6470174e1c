# SPDX-License-Identifier: MIT
# ZUMF32.DLL on Windows, included by src/CMakeLists.txt for the zumf32 target: the export table
# comes from src/zumf32.def alone, and the import library is made from the same file by dlltool,
# because the linker's own one would name the undecorated exports where callers reference the
# stdcall symbols (_QXFirst@8).
set(ZUMF32_DEF_FILE ${CMAKE_SOURCE_DIR}/src/zumf32.def)
set_target_properties(zumf32 PROPERTIES
  OUTPUT_NAME ZUMF32
  PREFIX ""
  SUFFIX ".DLL"
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a"
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${ZUMF32_DEF_FILE})
target_link_options(zumf32 PRIVATE -Wl,--kill-at ${ZUMF32_DEF_FILE})
add_custom_command(TARGET zumf32 POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --input-def ${ZUMF32_DEF_FILE} --dllname ZUMF32.DLL --kill-at
          --output-lib $<TARGET_LINKER_FILE:zumf32>
  COMMENT "Import library of ZUMF32.DLL from zumf32.def"
  VERBATIM)
