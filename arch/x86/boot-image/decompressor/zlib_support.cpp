// What zlib's inflater needs from its surroundings when built without a C
// library (Z_SOLO): its byte copy, comparison and clearing.
#include "decompressor.h"

extern "C" {

void zmemcpy(unsigned char* dest, const unsigned char* source, unsigned int len)
{
    mem_copy(dest, source, len);
}

int zmemcmp(const unsigned char* s1, const unsigned char* s2, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        if (s1[i] != s2[i])
            return s1[i] < s2[i] ? -1 : 1;
    return 0;
}

void zmemzero(unsigned char* dest, unsigned int len)
{
    mem_fill(dest, 0, len);
}

} // extern "C"
