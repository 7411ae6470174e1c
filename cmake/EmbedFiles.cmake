# SPDX-License-Identifier: MIT
# Writes a C++ source that holds files as byte arrays, for assets built into a program:
#   cmake -DOUTPUT=file.cpp -DHEADER=name.h -DNAMESPACE=ns -DFILES="url=path|url=path..." -P EmbedFiles.cmake
# Each entry becomes {url, bytes, size} in the array kEmbeddedFiles of the header's declaration.
set(body "// SPDX-License-Identifier: MIT\n// Made by cmake/EmbedFiles.cmake from the files named below; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n")
set(table "")
string(REPLACE "|" ";" FILES "${FILES}")
set(index 0)
foreach(entry ${FILES})
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} url)
  math(EXPR from "${split} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "// ${url}\nconst unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${url}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}};\nconst std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)  # touched only when it changes
file(REMOVE "${OUTPUT}.tmp")
