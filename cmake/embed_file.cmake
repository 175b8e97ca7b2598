# Writes a C++ source holding the bytes of INPUT as `const unsigned char NAME[]` and its size, in
# namespace NAMESPACE (orvel::driver when not given).
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> [-DNAMESPACE=<ns>] -P embed_file.cmake
if(NOT NAMESPACE)
  set(NAMESPACE orvel::driver)
endif()
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace ${NAMESPACE} {\nextern const unsigned char ${NAME}[] = {\n${bytes}\n};\nextern const size_t ${NAME}Size = ${size};\n}  // namespace ${NAMESPACE}\n")
