#pragma once
// Boot-time decompressors behind one calling convention (lib/decompress*.cc).
#include "vorix/compiler.h"

__BEGIN_C
// fill(buffer, size) -> bytes read, negative at end of input or on error.
// flush(buffer, length) -> bytes accepted.
// error(message) records a fixed message text.
typedef int (*decompress_fn)(unsigned char *inbuf, int len, int (*fill)(void *, unsigned int),
			     int (*flush)(void *, unsigned int), unsigned char *outbuf, int *posp,
			     void (*error)(const char *x));

// Picks the decompressor by the first two bytes; null (and, when name is
// given, a null name) when none matches or fewer than 2 bytes are given.
decompress_fn decompress_method(const unsigned char *inbuf, int len, const char **name);

// gzip: the header, raw deflate and, beyond the format's minimum, the CRC-32
// and length trailer, whose mismatch is an error.
int gunzip(unsigned char *inbuf, int len, int (*fill)(void *, unsigned int),
	   int (*flush)(void *, unsigned int), unsigned char *outbuf, int *posp,
	   void (*error)(const char *x));
int bunzip2(unsigned char *inbuf, int len, int (*fill)(void *, unsigned int),
	    int (*flush)(void *, unsigned int), unsigned char *outbuf, int *posp,
	    void (*error)(const char *x));
int unlzma(unsigned char *inbuf, int len, int (*fill)(void *, unsigned int),
	   int (*flush)(void *, unsigned int), unsigned char *outbuf, int *posp,
	   void (*error)(const char *x));
__END_C
