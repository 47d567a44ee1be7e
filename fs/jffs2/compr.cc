// JFFS2 compressors: a registry in priority order. Writing keeps the first
// result that is smaller than the input, else stores the data as it is;
// reading dispatches on the node's compression code.
#include "fs/jffs2/nodelist.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Keeps the registered coders in one list sorted by falling priority and runs them for writers and
// readers. jffs2_compress walks the list from the front and returns the code of the first enabled
// coder that succeeds; jffs2_decompress looks for the entry whose code matches the node's. A coder
// runs with the list lock dropped, so its usecount is raised around the call, and
// jffs2_unregister_compressor refuses an entry in use. jffs2_compressors_init must come first: it
// sets up the zlib workspaces before zlib joins the list.
struct jffs2_compressor {
	list_head list;
	int priority;
	const char *name;
	u8 compr;
	// On entry *srclen and *destlen give the input length and the output room. A zero return means
	// they now hold the bytes consumed, which may be fewer than offered, and the bytes produced; a
	// nonzero return sends jffs2_compress on to the next coder.
	int (*compress)(const unsigned char *data_in, unsigned char *cpage_out, u32 *srclen, u32 *destlen);
	int (*decompress)(const unsigned char *cdata_in, unsigned char *data_out, u32 cdatalen, u32 datalen);
	int usecount; /* jffs2_compressor_list_lock */
	// Consulted for writing alone: a disabled coder still decodes existing nodes.
	int disabled;
	u32 stat_compr_orig_size, stat_compr_new_size, stat_compr_blocks, stat_decompr_blocks;
};

static LIST_HEAD(jffs2_compressor_list);
static DEFINE_SPINLOCK(jffs2_compressor_list_lock);
static u32 none_stat_compr_blocks, none_stat_decompr_blocks, none_stat_compr_size;

static int jffs2_register_compressor(jffs2_compressor *comp)
{
	if (!comp->name) {
		printk(KERN_WARNING "NULL compressor name at registering JFFS2 compressor. Failed.\n");
		return -1;
	}
	comp->stat_compr_orig_size = comp->stat_compr_new_size = 0;
	comp->stat_compr_blocks = comp->stat_decompr_blocks = 0;
	comp->usecount = 0;
	spin_lock(&jffs2_compressor_list_lock);
	list_head *pos;
	list_for_each(pos, &jffs2_compressor_list) {
		jffs2_compressor *t = list_entry(pos, jffs2_compressor, list);
		if (t->priority < comp->priority)
			break;
	}
	// The loop stops at the first entry of lower priority, or with pos at the list head, so adding
	// before pos keeps the order. The built-in coders end up as zlib 60, rtime 50, dynrubin 20,
	// rubinmips 10, whatever order they register in; equal priorities would stay in order of
	// registration.
	list_add_tail(&comp->list, pos);
	spin_unlock(&jffs2_compressor_list_lock);
	return 0;
}

static int jffs2_unregister_compressor(jffs2_compressor *comp)
{
	spin_lock(&jffs2_compressor_list_lock);
	if (comp->usecount) {
		spin_unlock(&jffs2_compressor_list_lock);
		printk(KERN_WARNING "JFFS2: Compressor modul is in use. Unregister failed.\n");
		return -1;
	}
	list_del(&comp->list);
	spin_unlock(&jffs2_compressor_list_lock);
	return 0;
}

extern "C" u16 jffs2_compress(jffs2_sb_info *, jffs2_inode_info *, const unsigned char *data_in,
			      unsigned char **cpage_out, u32 *datalen, u32 *cdatalen)
{
	u32 orig_slen = *datalen, orig_dlen = *cdatalen;
	unsigned char *output = (unsigned char *)kmalloc(orig_dlen ? orig_dlen : 1, GFP_KERNEL);
	if (!output) {
		printk(KERN_WARNING "JFFS2: No memory for compressor allocation. Compression failed.\n");
		goto none;
	}
	spin_lock(&jffs2_compressor_list_lock);
	{
		jffs2_compressor *this_;
		list_for_each_entry(this_, &jffs2_compressor_list, list) {
			if (!this_->compress || this_->disabled)
				continue;
			// A coder may sleep (the zlib one takes a mutex), so it cannot run under the spinlock.
			// The raised count keeps the entry on the list, and the lock is retaken before the
			// count falls, so the walk can go on from this_.
			this_->usecount++;
			spin_unlock(&jffs2_compressor_list_lock);
			// Copies, so that a coder which fails cannot disturb the lengths for the next try or
			// for the caller.
			u32 slen = orig_slen, dlen = orig_dlen;
			int ret = this_->compress(data_in, output, &slen, &dlen);
			spin_lock(&jffs2_compressor_list_lock);
			this_->usecount--;
			if (!ret) {
				this_->stat_compr_blocks++;
				this_->stat_compr_orig_size += slen;
				this_->stat_compr_new_size += dlen;
				spin_unlock(&jffs2_compressor_list_lock);
				*datalen = slen;
				*cdatalen = dlen;
				*cpage_out = output;
				return this_->compr;
			}
		}
	}
	spin_unlock(&jffs2_compressor_list_lock);
	kfree(output);
// Handing back the input buffer itself is what lets jffs2_free_comprbuf tell this case from an
// allocated buffer. With 4096 bytes offered and room for 1000, both lengths become 1000 and the
// other 3096 bytes are left to the caller.
none:
	// Stored as it is: only as much as fits is consumed.
	if (*datalen > *cdatalen)
		*datalen = *cdatalen;
	*cdatalen = *datalen;
	*cpage_out = (unsigned char *)data_in;
	none_stat_compr_blocks++;
	none_stat_compr_size += *datalen;
	return JFFS2_COMPR_NONE;
}

extern "C" void jffs2_free_comprbuf(unsigned char *comprbuf, const unsigned char *orig)
{
	if (comprbuf != orig)
		kfree(comprbuf);
}

extern "C" int jffs2_decompress(jffs2_sb_info *, jffs2_inode_info *, u16 comprtype, const unsigned char *cdata_in,
				unsigned char *data_out, u32 cdatalen, u32 datalen)
{
	// The upper byte is dropped when the low byte is no greater than the zlib code. Otherwise the
	// full value stays; one above 255 cannot equal an entry's 8-bit code and ends in the message
	// below and -EIO.
	if ((comprtype & 0xff) <= JFFS2_COMPR_ZLIB)
		comprtype &= 0xff;
	switch (comprtype) {
	case JFFS2_COMPR_NONE:
		// A stored node carries its data as it is: never copy more than it holds.
		if (cdatalen < datalen)
			return -EIO;
		memcpy(data_out, cdata_in, datalen);
		none_stat_decompr_blocks++;
		return 0;
	case JFFS2_COMPR_ZERO:
		memset(data_out, 0, datalen);
		return 0;
	}
	spin_lock(&jffs2_compressor_list_lock);
	jffs2_compressor *this_;
	list_for_each_entry(this_, &jffs2_compressor_list, list) {
		if (this_->compr != comprtype || !this_->decompress)
			continue;
		this_->usecount++;
		spin_unlock(&jffs2_compressor_list_lock);
		int ret = this_->decompress(cdata_in, data_out, cdatalen, datalen);
		spin_lock(&jffs2_compressor_list_lock);
		if (ret)
			printk(KERN_WARNING "Decompressor \"%s\" returned %d\n", this_->name, ret);
		else
			this_->stat_decompr_blocks++;
		this_->usecount--;
		spin_unlock(&jffs2_compressor_list_lock);
		return ret;
	}
	spin_unlock(&jffs2_compressor_list_lock);
	printk(KERN_WARNING "JFFS2 compression type 0x%02x not available.\n", comprtype);
	return -EIO;
}

// rtime: each byte is followed by the length of the run that repeats what
// followed that byte's previous occurrence.
extern "C" int jffs2_rtime_compress(const unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen,
				    u32 *dstlen)
{
	// positions[c] is the index just after the last c, or 0 before the first. For "aaaa" the first
	// a is written, backpos is 0, and comparing bytes 0, 1, 2 with bytes 1, 2, 3 gives a run of 3,
	// so the pair 'a', 3 stands for four bytes. The decoder cuts indexes to 16 bits in the same
	// way, so both sides pick the same source.
	u16 positions[256] = {};
	u32 outpos = 0, pos = 0;
	while (pos < *sourcelen && outpos + 2 <= *dstlen) {
		unsigned char c = data_in[pos++];
		cpage_out[outpos++] = c;
		u32 backpos = positions[c];
		positions[c] = (u16)pos;
		u32 runlen = 0;
		while (pos < *sourcelen && data_in[backpos] == data_in[pos] && runlen < 255) {
			backpos++;
			pos++;
			runlen++;
		}
		cpage_out[outpos++] = (unsigned char)runlen;
	}
	// No gain, which includes empty input, is a failure and leaves the caller's lengths untouched.
	if (outpos >= pos)
		return -1;
	*sourcelen = pos;
	*dstlen = outpos;
	return 0;
}

// Corrupt input that passed the data CRC must still never read past the
// input nor write past the output: such a stream is refused.
extern "C" int jffs2_rtime_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 srclen,
				      u32 destlen)
{
	u16 positions[256] = {};
	u32 outpos = 0, pos = 0;
	while (outpos < destlen) {
		if (pos + 2 > srclen)
			return -EIO;
		unsigned char value = data_in[pos++];
		cpage_out[outpos++] = value;
		u32 repeat = data_in[pos++];
		// Read before the table is updated, as in the encoder. The source therefore starts below
		// outpos, and the copy reads only bytes already written.
		u32 backoffs = positions[value];
		positions[value] = (u16)outpos;
		if (repeat > destlen - outpos)
			return -EIO;
		// Byte by byte: the source may overlap what this run writes.
		while (repeat--)
			cpage_out[outpos++] = cpage_out[backoffs++];
	}
	return 0;
}

static jffs2_compressor jffs2_rtime_comp = {
	.priority = 50,
	.name = "rtime",
	.compr = JFFS2_COMPR_RTIME,
	.compress = jffs2_rtime_compress,
	.decompress = jffs2_rtime_decompress,
};

// The zlib glue lives with the library's headers (compr_zlib.cc).
extern "C" int jffs2_zlib_compress(const unsigned char *, unsigned char *, u32 *, u32 *);
extern "C" int jffs2_zlib_decompress(const unsigned char *, unsigned char *, u32, u32);

static jffs2_compressor jffs2_zlib_comp = {
	.priority = 60,
	.name = "zlib",
	.compr = JFFS2_COMPR_ZLIB,
	.compress = jffs2_zlib_compress,
	.decompress = jffs2_zlib_decompress,
};

static jffs2_compressor jffs2_rubinmips_comp = {
	.priority = 10,
	.name = "rubinmips",
	.compr = JFFS2_COMPR_RUBINMIPS,
	.compress = nullptr,
	.decompress = jffs2_rubinmips_decompress,
	.disabled = 1,
};

static jffs2_compressor jffs2_dynrubin_comp = {
	.priority = 20,
	.name = "dynrubin",
	.compr = JFFS2_COMPR_DYNRUBIN,
	.compress = jffs2_dynrubin_compress,
	.decompress = jffs2_dynrubin_decompress,
	.disabled = 1,
};

extern "C" int jffs2_compressors_init(void)
{
	int ret = jffs2_zlib_init();
	if (ret)
		return ret;
	if (jffs2_register_compressor(&jffs2_zlib_comp)) {
		jffs2_zlib_exit();
		return -ENOMEM;
	}
	// These results can be ignored: registration fails only for a missing name, and these three
	// have one.
	jffs2_register_compressor(&jffs2_rtime_comp);
	jffs2_register_compressor(&jffs2_rubinmips_comp);
	jffs2_register_compressor(&jffs2_dynrubin_comp);
	return 0;
}

extern "C" void jffs2_compressors_exit(void)
{
	jffs2_unregister_compressor(&jffs2_dynrubin_comp);
	jffs2_unregister_compressor(&jffs2_rubinmips_comp);
	jffs2_unregister_compressor(&jffs2_rtime_comp);
	// zlib leaves the list before its workspaces are freed, so a lookup cannot reach it without
	// them.
	jffs2_unregister_compressor(&jffs2_zlib_comp);
	jffs2_zlib_exit();
}
