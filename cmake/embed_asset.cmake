# Writes INPUT as a C++ source defining planomat::assets::indexHtml (raw bytes, exact length).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from web/index.html; do not edit.\n"
  "#include <string_view>\n"
  "namespace planomat::assets {\n"
  "static constexpr char kIndexHtml[] = {${bytes}'\\0'};  // the NUL keeps an empty file valid\n"
  "extern const std::string_view indexHtml{kIndexHtml, ${size}};\n"
  "}  // namespace planomat::assets\n")
