# cmake -DINPUT=<file> -DOUTPUT=<header> -P EmbedBytes.cmake
# Writes the file's bytes as a C++ array `callbackLogoPng`.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.\n#pragma once\n\ninline constexpr unsigned char callbackLogoPng[${byte_count}] = {\n  ${bytes}\n};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
