// The zlib compressor: one deflate and one inflate stream shared by all
// mounts, each with a workspace allocated once and its own mutex.
#include "fs/jffs2/nodelist.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/vmalloc.h"

#include "zlib.h"

// Compresses and expands node data with zlib without allocating memory per call. Each direction
// owns a workspace from which ws_alloc carves zlib's state piece by piece; a call takes that
// direction's mutex, resets the workspace and builds a new stream in it. jffs2_zlib_init must
// succeed before either coder runs, and jffs2_zlib_exit must wait until neither can run any more.
#define DEFLATE_WORKSPACE (300 * 1024)
#define INFLATE_WORKSPACE (64 * 1024)

namespace {
struct zspace {
	char *base;
	unsigned long size, used;
};
zspace def_ws, inf_ws;
DEFINE_MUTEX(deflate_mutex);
DEFINE_MUTEX(inflate_mutex);

voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
	zspace *ws = (zspace *)opaque;
	// Sizes are rounded up to a multiple of 16 to keep the pieces aligned: 100 bytes take 112.
	unsigned long n = ((unsigned long)items * size + 15) & ~15UL;
	if (ws->used + n > ws->size)
		return Z_NULL;
	voidpf p = ws->base + ws->used;
	ws->used += n;
	return p;
}
// Pieces are not given back one by one: setting used to 0 at the next call reclaims the whole
// workspace.
void ws_free(voidpf, voidpf) {}
} // namespace

extern "C" int jffs2_zlib_compress(const unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen,
				   u32 *dstlen)
{
	if (*dstlen <= 12)
		return -1;
	mutex_lock(&deflate_mutex);
	z_stream s = {};
	def_ws.used = 0;
	s.zalloc = ws_alloc;
	s.zfree = ws_free;
	s.opaque = &def_ws;
	if (deflateInit2(&s, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
		printk(KERN_WARNING "deflateInit failed\n");
		mutex_unlock(&deflate_mutex);
		return -1;
	}
	s.next_in = (Bytef *)data_in;
	s.next_out = cpage_out;
	// The last 12 bytes of room are held back for Z_FINISH, which still has to write the end of
	// the stream. With *dstlen at 4096 the loop runs until 4084 bytes are out or the input is used
	// up.
	while (s.total_out < *dstlen - 12 && s.total_in < *sourcelen) {
		s.avail_out = (uInt)(*dstlen - 12 - s.total_out);
		u32 left = *sourcelen - (u32)s.total_in;
		s.avail_in = left < s.avail_out ? left : s.avail_out;
		if (deflate(&s, Z_PARTIAL_FLUSH) != Z_OK) {
			deflateEnd(&s);
			mutex_unlock(&deflate_mutex);
			return -1;
		}
	}
	s.avail_out += 12;
	int ret = deflate(&s, Z_FINISH);
	int rc = -1;
	// A stream that did not end in the room left, or is no shorter than its input, counts as a
	// failure.
	if (ret == Z_STREAM_END && s.total_out < s.total_in) {
		*dstlen = (u32)s.total_out;
		*sourcelen = (u32)s.total_in;
		rc = 0;
	}
	deflateEnd(&s);
	mutex_unlock(&deflate_mutex);
	return rc;
}

extern "C" int jffs2_zlib_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 srclen,
				     u32 destlen)
{
	mutex_lock(&inflate_mutex);
	z_stream s = {};
	inf_ws.used = 0;
	s.zalloc = ws_alloc;
	s.zfree = ws_free;
	s.opaque = &inf_ws;
	s.next_in = (Bytef *)data_in;
	s.avail_in = srclen;
	s.next_out = cpage_out;
	s.avail_out = destlen;
	int wbits = 15;
	// A plain zlib header: skip it and inflate raw, which leaves out the
	// checksum (the node's data CRC is already checked).
	if (srclen > 2 && !(data_in[1] & 0x20) && (data_in[0] & 0x0f) == Z_DEFLATED &&
	    !(((data_in[0] << 8) + data_in[1]) % 31)) {
		// The high four bits hold the window size less 8: 0x78 gives 7 + 8 = 15, and the minus
		// sign asks zlib for a raw stream.
		wbits = -((data_in[0] >> 4) + 8);
		s.next_in += 2;
		s.avail_in -= 2;
	}
	if (inflateInit2(&s, wbits) != Z_OK) {
		printk(KERN_WARNING "inflateInit failed\n");
		mutex_unlock(&inflate_mutex);
		return 1;
	}
	int ret;
	while ((ret = inflate(&s, Z_FINISH)) == Z_OK)
		;
	// This status is only logged; the result depends on how many bytes came out.
	if (ret != Z_STREAM_END)
		printk(KERN_NOTICE "inflate returned %d\n", ret);
	// A stream that ends early would leave part of the page unwritten.
	bool short_out = s.total_out != destlen;
	inflateEnd(&s);
	mutex_unlock(&inflate_mutex);
	return short_out ? -EIO : 0;
}

extern "C" int jffs2_zlib_init(void)
{
	def_ws.base = (char *)vmalloc(DEFLATE_WORKSPACE);
	if (!def_ws.base) {
		printk(KERN_WARNING "Failed to allocate %d bytes for deflate workspace\n", DEFLATE_WORKSPACE);
		return -ENOMEM;
	}
	def_ws.size = DEFLATE_WORKSPACE;
	inf_ws.base = (char *)vmalloc(INFLATE_WORKSPACE);
	if (!inf_ws.base) {
		printk(KERN_WARNING "Failed to allocate %d bytes for inflate workspace\n", INFLATE_WORKSPACE);
		vfree(def_ws.base);
		def_ws.base = nullptr;
		return -ENOMEM;
	}
	inf_ws.size = INFLATE_WORKSPACE;
	return 0;
}

extern "C" void jffs2_zlib_exit(void)
{
	vfree(def_ws.base);
	vfree(inf_ws.base);
	def_ws.base = inf_ws.base = nullptr;
}
