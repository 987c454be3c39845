# Writes a C++ source that holds the bytes of INPUT as the body of the function NAME
# (std::string_view NAME()) in namespace NAMESPACE, including HEADER. Run with cmake -P.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
if(hex_length EQUAL 0)
  set(bytes "0")
endif()
math(EXPR size "${hex_length} / 2")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
alignas(16) constexpr unsigned char ${NAME}_bytes[] = {
${bytes}
};
}  // namespace

std::string_view ${NAME}() { return {reinterpret_cast<const char*>(${NAME}_bytes), ${size}}; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
