# Writes a C++ source that holds one file's bytes: embed_file(<input> <output .cpp> <symbol>).
function(embed_file input output symbol)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(SIZE ${input} size)
  file(WRITE ${output}.tmp "// Generated from ${input}. Do not edit.\n#include <cstddef>\nnamespace zembra {\nextern const unsigned char ${symbol}[] = {${bytes}};\nextern const std::size_t ${symbol}Size = ${size};\n}\n")
  configure_file(${output}.tmp ${output} COPYONLY)
endfunction()
