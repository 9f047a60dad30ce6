# cmake -DOUTPUT=FILE -DFOLDER=DIR -DFILES="a;b" -P EmbedFiles.cmake: writes a C++ source that holds
# the files as byte arrays, with their media types, for workbench::asset().
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${FOLDER}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    message(FATAL_ERROR "no media type for ${name}")
  endif()
  string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
  "// Made by EmbedFiles.cmake from the workbench's web/ folder; not to be edited.\n"
  "#include \"assets.hpp\"\n\nnamespace workbench {\nnamespace {\n${body}"
  "const Asset assets[] = {\n${table}};\n}  // namespace\n\n"
  "std::span<const Asset> all_assets() noexcept { return assets; }\n}  // namespace workbench\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
