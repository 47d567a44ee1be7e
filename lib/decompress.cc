// Choosing a boot-time decompressor by the data's leading magic bytes.
#include "vorix/decompress.h"

#include "vorix/types.h"

namespace {
struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

// 0x1F 0x9E is recognised here but refused by gunzip's own header check.
constexpr compress_format compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip", gunzip },
	{ { 0x1f, 0x9e }, "gzip", gunzip },
	{ { 0x42, 0x5a }, "bzip2", bunzip2 },
	{ { 0x5d, 0x00 }, "lzma", unlzma },
	{ { 0, 0 }, nullptr, nullptr },
};
} // namespace

extern "C" decompress_fn decompress_method(const unsigned char *inbuf, int len, const char **name)
{
	if (len < 2)
		return nullptr;
	const compress_format *cf;
	for (cf = compressed_formats; cf->name; cf++)
		if (inbuf[0] == cf->magic[0] && inbuf[1] == cf->magic[1])
			break;
	if (name)
		*name = cf->name;
	return cf->decompressor;
}
