# Writes OUTPUT, a C++ source defining orvelle::shell::icon_png() over the
# bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}\n#include \"orvelle_app/icon.hpp\"\n"
  "namespace orvelle::shell {\nnamespace {\nconstexpr std::uint8_t bytes[] = {${bytes}};\n}\n"
  "std::span<const std::uint8_t> icon_png() { return bytes; }\n}\n")
