# Writes a C++ source holding the given files as byte arrays, looked up by
# name through markwright::proxy::embeddedFile(). Run as a script:
#   cmake -DOUTPUT=out.cpp -DFILES="a;b" -DBASE=dir -P embed.cmake
#
# A line "// @embed name.js" in a file is replaced by the text of that file
# (from BASE), so the overlay and the frame bridge can share one copy of
# their common routines and still be served as single scripts.
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from the browser files; do not edit.\n#include \"proxy/assets.hpp\"\n\nnamespace markwright::proxy {\nnamespace {\n")
set(table "")
set(index 0)
set(staging "${OUTPUT}.files")
file(MAKE_DIRECTORY "${staging}")
foreach(file IN LISTS FILES)
  file(READ "${BASE}/${file}" text)
  string(REGEX MATCHALL "// @embed [A-Za-z0-9_.-]+" embeds "${text}")
  foreach(line IN LISTS embeds)
    string(REPLACE "// @embed " "" part "${line}")
    file(READ "${BASE}/${part}" parttext)
    string(REPLACE "${line}\n" "${parttext}" text "${text}")
  endforeach()
  file(WRITE "${staging}/${file}" "${text}")
  file(READ "${staging}/${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"dist/${file}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "struct Entry {\n  std::string_view name;\n  std::string_view data;\n};\nconst Entry kFiles[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::optional<std::string_view> embeddedFile(std::string_view name) {\n  for (const auto& e : kFiles) {\n    if (e.name == name) return e.data;\n  }\n  return std::nullopt;\n}\n\n}  // namespace markwright::proxy\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
