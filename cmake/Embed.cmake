# Writes a C++ source that holds the bytes of IN as a std::string_view named VAR.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
math(EXPR len "${n} / 2")
file(WRITE "${OUT}" "#include <string_view>\nnamespace { const char data[] = {${body} 0}; }\nnamespace tovrel::embedded { extern const std::string_view ${VAR}; const std::string_view ${VAR}(data, ${len}); }\n")
