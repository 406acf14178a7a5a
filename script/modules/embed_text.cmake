# Writes a C++ source defining `extern const char SYMBOL[]` (NUL-terminated) and `SYMBOL`Size with
# the bytes of INPUT. Run with cmake -P -DINPUT=... -DOUTPUT=... -DSYMBOL=...
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
     "// Generated from ${INPUT} at build time; do not edit.\n#include <cstddef>\n\n"
     "extern const char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}Size;\n"
     "const char ${SYMBOL}[] = {\n${bytes}'\\0'};\nconst std::size_t ${SYMBOL}Size = ${size};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
