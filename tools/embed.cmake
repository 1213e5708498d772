# Writes INPUT's bytes as a C++ array SYMBOL (with SYMBOL_size) into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUTPUT} "#include <cstddef>\nnamespace tavorine::embedded {\nextern const unsigned char ${SYMBOL}[] = {${body}};\nextern const std::size_t ${SYMBOL}_size = ${size};\n}\n")
