# Writes a C++ source that adds one file's bytes to the library's module as a
# resource at load time: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DTYPE=... -P
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"Host/base/Module.h\"
RV_1_1::Module& getLibraryModule();
namespace {
const unsigned char bytes[] = {${bytes}};
struct Registration {
    Registration()
    {
        getLibraryModule().addResource(\"${NAME}\", \"${TYPE}\",
                                       std::vector<char>(bytes, bytes + ${size}));
    }
} registration;
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
