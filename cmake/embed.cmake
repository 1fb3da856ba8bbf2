# Turns the page into a C++ byte array: cmake -DIN=page.html -DOUT=page.cpp -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from index.html at build time; edit the page, not this file.\n#include \"web/web.h\"\n\nnamespace tf {\nnamespace {\nconstexpr unsigned char bytes[] = {\n${bytes}0};\n}  // namespace\nconst std::string_view indexPage(reinterpret_cast<const char*>(bytes), ${size});\n}  // namespace tf\n")
