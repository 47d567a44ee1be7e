// gunzip: the gzip wrapper around zlib's raw inflate, for the built-in
// archive and compressed RAM-disk images. Unlike the bare format minimum,
// the CRC-32 and length trailer is verified: a damaged stream is an error,
// not silently wrong data.
#include "vorix/crc32.h"
#include "vorix/decompress.h"
#include "vorix/gfp.h"
#include "vorix/slab.h"
#include "vorix/types.h"

#include "zlib.h"

namespace {
constexpr unsigned int GZIP_IOBUF_SIZE = 16 * 1024;
constexpr long OUT_WINDOW = 0x8000;

voidpf gunzip_zalloc(voidpf, uInt items, uInt size)
{
	return kmalloc((size_t)items * size, GFP_KERNEL);
}
void gunzip_zfree(voidpf, voidpf address) { kfree(address); }

int nofill(void *, unsigned int) { return -1; }

u32 get_le32(const unsigned char *p)
{
	// The casts keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
	return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
} // namespace

extern "C" int gunzip(unsigned char *buf, int len, int (*fill)(void *, unsigned int),
		      int (*flush)(void *, unsigned int), unsigned char *out_buf, int *pos,
		      void (*error)(const char *x))
{
	unsigned char *zbuf = buf;
	unsigned char *window = nullptr;
	long out_len;
	int rc = -1;

	if (!fill)
		fill = nofill;
	if (flush) {
		out_len = OUT_WINDOW;
		out_buf = window = (unsigned char *)kmalloc(out_len, GFP_KERNEL);
	} else {
		// The size of out_buf is not passed in, so without flush the caller must supply room for
		// the whole output.
		out_len = 0x7fffffff;
	}
	if (!out_buf) {
		error("Out of memory while allocating output buffer");
		return -1;
	}
	if (!buf) {
		zbuf = (unsigned char *)kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL);
		// A zero length makes the fill below fetch the first chunk, whatever len the caller gave
		// with a null buf.
		len = 0;
	}
	if (!zbuf) {
		error("Out of memory while allocating input buffer");
		kfree(window);
		return -1;
	}
	z_stream *strm = (z_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
	if (!strm) {
		error("Out of memory while allocating z_stream");
		goto free_bufs;
	}
	strm->zalloc = gunzip_zalloc;
	strm->zfree = gunzip_zfree;

	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	// The fixed ten-byte header has to lie whole in the first chunk, since nothing refills the
	// buffer before inflate starts.
	if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		error("Not a gzip file");
		goto free_strm;
	}

	strm->next_in = zbuf + 10;
	strm->avail_in = len - 10;
	// A stored file name is skipped; the other header fields are not
	// handled and make inflate fail.
	if (zbuf[3] & 0x8) {
		do {
			if (strm->avail_in == 0) {
				error("header error");
				goto free_strm;
			}
			--strm->avail_in;
		} while (*strm->next_in++);
	}

	strm->next_out = out_buf;
	strm->avail_out = out_len;

	// Negative window bits select raw deflate data, so zlib looks for no header or checksum of its
	// own.
	rc = inflateInit2(strm, -MAX_WBITS);
	if (rc != Z_OK) {
		error(rc == Z_MEM_ERROR ? "Out of memory while allocating workspace"
					: "uncompression error");
		rc = -1;
		goto free_strm;
	}
	{
		// crc32_le neither presets nor inverts, so both are done here: all ones now, the inversion
		// at the trailer comparison.
		u32 crc = ~0u;
		u32 total = 0;
		while (rc == Z_OK) {
			if (strm->avail_in == 0) {
				len = fill(zbuf, GZIP_IOBUF_SIZE);
				if (len < 0) {
					rc = -1;
					error("read error");
					break;
				}
				strm->next_in = zbuf;
				strm->avail_in = len;
			}
			// Without flush next_out keeps advancing, so the start of this call's output is noted
			// to feed only new bytes to the CRC.
			unsigned char *start = strm->next_out;
			rc = inflate(strm, 0);
			size_t produced = strm->next_out - start;
			crc = crc32_le(crc, start, produced);
			total += (u32)produced;

			// Flushing comes before the test for the stream's end, so the last, partly filled
			// window is written too.
			if (flush && strm->next_out > out_buf) {
				int l = strm->next_out - out_buf;
				if (l != flush(out_buf, l)) {
					rc = -1;
					error("write error");
					break;
				}
				strm->next_out = out_buf;
				strm->avail_out = out_len;
			}
			if (rc == Z_STREAM_END) {
				rc = 0;
				break;
			} else if (rc != Z_OK) {
				error("uncompression error");
				rc = -1;
			}
		}

		if (rc == 0) {
			// The trailer may straddle a refill of the input buffer.
			unsigned char trailer[8];
			unsigned int got = 0;
			while (got < 8) {
				// Input left over from inflate is used first: with 3 bytes left, the other 5 come
				// from the next fill.
				if (strm->avail_in == 0) {
					len = fill(zbuf, GZIP_IOBUF_SIZE);
					if (len <= 0)
						break;
					strm->next_in = zbuf;
					strm->avail_in = len;
				}
				trailer[got++] = *strm->next_in++;
				strm->avail_in--;
			}
			if (got < 8) {
				error("gzip trailer missing");
				rc = -1;
			} else if (get_le32(trailer) != (crc ^ ~0u)) {
				error("gzip data CRC mismatch");
				rc = -1;
			} else if (get_le32(trailer + 4) != total) {
				error("gzip data length mismatch");
				rc = -1;
			}
			// The position counts from the start of the buffer's latest fill, not from the start
			// of the stream.
			if (pos)
				*pos = strm->next_in - zbuf;
		} else if (pos) {
			*pos = strm->next_in - zbuf;
		}
	}
	inflateEnd(strm);
free_strm:
	kfree(strm);
free_bufs:
	if (!buf)
		kfree(zbuf);
	// Null unless flush was given; a caller's out_buf is not freed here.
	kfree(window);
	return rc;
}
