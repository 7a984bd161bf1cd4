# cmake -DINPUT=<file> -DSYMBOL=<name> -DOUTPUT_DIR=<dir> -P EmbedImage.cmake
# Writes BinaryData.h and BinaryDataDuva.cpp declaring BinaryData::<name> and
# BinaryData::<name>Size, with the same shape as the framework's resource table
# but without its lookup functions.

file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")

# 16 bytes per line, then each byte as 0xNN.
string(REGEX REPLACE "(................................)" "\\1\n" content "${content}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")

file(MAKE_DIRECTORY ${OUTPUT_DIR})
file(WRITE ${OUTPUT_DIR}/BinaryData.h
"/* Generated from ${INPUT} by EmbedImage.cmake; do not edit. */
#pragma once

namespace BinaryData
{
    extern const char* ${SYMBOL};
    const int ${SYMBOL}Size = ${size};
}
")
file(WRITE ${OUTPUT_DIR}/BinaryDataDuva.cpp
"/* Generated from ${INPUT} by EmbedImage.cmake; do not edit. */
#include \"BinaryData.h\"

namespace BinaryData
{
    static const unsigned char ${SYMBOL}_bytes[] = {
${content}
        0x00 };

    const char* ${SYMBOL} = (const char*) ${SYMBOL}_bytes;
}
")
