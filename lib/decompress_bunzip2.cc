// The bzip2 boot-time decompressor: block headers, the Huffman-coded
// move-to-front symbols with their zero runs, the inverse Burrows-Wheeler
// transform and the final run-length step, each block's CRC and the
// stream's combined CRC checked.
#include "vorix/decompress.h"

#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/types.h"
#include "vorix/vmalloc.h"

namespace {

enum : int {
	RETVAL_OK = 0,
	RETVAL_LAST_BLOCK = -1,
	RETVAL_NOT_BZIP_DATA = -2,
	RETVAL_UNEXPECTED_INPUT_EOF = -3,
	RETVAL_UNEXPECTED_OUTPUT_EOF = -4,
	RETVAL_DATA_ERROR = -5,
	RETVAL_OUT_OF_MEMORY = -6,
	RETVAL_OBSOLETE_INPUT = -7,
};

constexpr int IOBUF_SIZE = 4096;
constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNA = 0;
constexpr int SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;

struct group_data {
	int limit[MAX_HUFCODE_BITS + 2];	/* last code of each length */
	int base[MAX_HUFCODE_BITS + 2];		/* first index into permute of each length */
	int permute[MAX_SYMBOLS];
	int min_len, max_len;
};

struct bunzip_data {
	// Input.
	unsigned char *inbuf;
	int inbuf_pos, inbuf_count;
	int (*fill)(void *, unsigned int);
	bool input_eof;
	unsigned long long bit_buf;
	int bit_count;
	// Block state and the output side of the final run-length step.
	unsigned int *dbuf;
	unsigned int dbuf_size;
	unsigned int write_count, write_pos, write_run;
	int write_current, write_copies;
	unsigned int write_crc, header_crc, total_crc;
	unsigned int crc32_table[256];
	unsigned char selectors[MAX_SELECTORS];
	group_data groups[MAX_GROUPS];
	unsigned char sym_to_byte[256], mtf[256];
};

// Bits from the stream, most significant first; 0 after the input ends
// (input_eof tells the caller). At most 32 at a time.
unsigned int get_bits(bunzip_data *bd, int n)
{
	while (bd->bit_count < n) {
		if (bd->inbuf_pos == bd->inbuf_count) {
			int got = bd->fill(bd->inbuf, IOBUF_SIZE);
			if (got <= 0) {
				bd->input_eof = true;
				return 0;
			}
			bd->inbuf_count = got;
			bd->inbuf_pos = 0;
		}
		bd->bit_buf = (bd->bit_buf << 8) | bd->inbuf[bd->inbuf_pos++];
		bd->bit_count += 8;
	}
	bd->bit_count -= n;
	return (unsigned int)((bd->bit_buf >> bd->bit_count) & ((1ULL << n) - 1));
}

// Canonical Huffman tables from the code lengths of one group.
int build_group(group_data *g, const unsigned char *length, int symbols)
{
	int min_len = 32, max_len = 0;
	for (int i = 0; i < symbols; i++) {
		if (length[i] > max_len)
			max_len = length[i];
		if (length[i] < min_len)
			min_len = length[i];
	}
	g->min_len = min_len;
	g->max_len = max_len;
	int pp = 0;
	for (int len = min_len; len <= max_len; len++)
		for (int s = 0; s < symbols; s++)
			if (length[s] == len)
				g->permute[pp++] = s;
	int count[MAX_HUFCODE_BITS + 1] = {};
	for (int i = 0; i < symbols; i++)
		count[length[i]]++;
	int code = 0, index = 0;
	for (int len = 1; len <= MAX_HUFCODE_BITS; len++) {
		g->base[len] = index - code;	/* permute index = code + base */
		code += count[len];
		index += count[len];
		g->limit[len] = code - 1;
		if (code > (1 << len))
			return RETVAL_DATA_ERROR;	/* over-subscribed */
		code <<= 1;
	}
	return RETVAL_OK;
}

// Codes of one length follow those of the shorter lengths, so the first
// length whose last code is not below the value read is the code's length.
int decode_symbol(bunzip_data *bd, const group_data *g)
{
	int code = (int)get_bits(bd, g->min_len);
	for (int len = g->min_len; len <= g->max_len; len++) {
		if (bd->input_eof)
			return -1;
		if (code <= g->limit[len]) {
			int idx = code + g->base[len];
			return idx >= 0 && idx < MAX_SYMBOLS ? g->permute[idx] : -1;
		}
		code = (code << 1) | (int)get_bits(bd, 1);
	}
	return -1;
}

// Reads one block into dbuf (the inverse transform's links), or reports
// the end of the stream.
int get_next_block(bunzip_data *bd)
{
	unsigned int i = get_bits(bd, 24);
	unsigned int j = get_bits(bd, 24);
	bd->header_crc = get_bits(bd, 32);
	if (bd->input_eof)
		return RETVAL_UNEXPECTED_INPUT_EOF;
	if (i == 0x177245 && j == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (i != 0x314159 || j != 0x265359)
		return RETVAL_NOT_BZIP_DATA;
	if (get_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	unsigned int orig_ptr = get_bits(bd, 24);
	if (orig_ptr >= bd->dbuf_size)
		return RETVAL_DATA_ERROR;

	// The bytes the block uses, 16 groups of 16.
	int sym_total = 0;
	unsigned int used_groups = get_bits(bd, 16);
	for (int g = 0; g < 16; g++) {
		if (!(used_groups & (1u << (15 - g))))
			continue;
		unsigned int k = get_bits(bd, 16);
		for (int b = 0; b < 16; b++)
			if (k & (1u << (15 - b)))
				bd->sym_to_byte[sym_total++] = (unsigned char)(g * 16 + b);
	}
	int group_count = (int)get_bits(bd, 3);
	if (group_count < 2 || group_count > MAX_GROUPS || !sym_total)
		return RETVAL_DATA_ERROR;
	int sym_count = sym_total + 2;

	// Selectors, move-to-front coded in unary.
	int nselectors = (int)get_bits(bd, 15);
	if (!nselectors || nselectors > MAX_SELECTORS)
		return RETVAL_DATA_ERROR;
	unsigned char mtf_groups[MAX_GROUPS];
	for (int g = 0; g < group_count; g++)
		mtf_groups[g] = (unsigned char)g;
	for (int s = 0; s < nselectors; s++) {
		int n = 0;
		while (get_bits(bd, 1)) {
			if (++n >= group_count || bd->input_eof)
				return bd->input_eof ? RETVAL_UNEXPECTED_INPUT_EOF : RETVAL_DATA_ERROR;
		}
		unsigned char v = mtf_groups[n];
		for (; n > 0; n--)
			mtf_groups[n] = mtf_groups[n - 1];
		mtf_groups[0] = v;
		bd->selectors[s] = v;
	}

	// Code lengths of each group, delta coded.
	for (int g = 0; g < group_count; g++) {
		unsigned char length[MAX_SYMBOLS];
		int t = (int)get_bits(bd, 5);
		for (int s = 0; s < sym_count; s++) {
			for (;;) {
				if (t < 1 || t > MAX_HUFCODE_BITS || bd->input_eof)
					return bd->input_eof ? RETVAL_UNEXPECTED_INPUT_EOF : RETVAL_DATA_ERROR;
				if (!get_bits(bd, 1))
					break;
				t += get_bits(bd, 1) ? -1 : 1;
			}
			length[s] = (unsigned char)t;
		}
		int r = build_group(&bd->groups[g], length, sym_count);
		if (r)
			return r;
	}

	// The symbols: zero runs (RUNA, RUNB in bijective base 2), move-to-
	// front indexes, and the end of the block.
	for (int k = 0; k < 256; k++)
		bd->mtf[k] = (unsigned char)k;
	unsigned int byte_count[256] = {};
	unsigned int dbuf_count = 0;
	int selector = 0, group_left = 0;
	const group_data *g = nullptr;
	unsigned int run_pos = 0, run_len = 0;
	for (;;) {
		if (!group_left) {
			if (selector >= nselectors)
				return RETVAL_DATA_ERROR;
			g = &bd->groups[bd->selectors[selector++]];
			group_left = GROUP_SIZE;
		}
		group_left--;
		int sym = decode_symbol(bd, g);
		if (sym < 0)
			return bd->input_eof ? RETVAL_UNEXPECTED_INPUT_EOF : RETVAL_DATA_ERROR;
		if (sym == SYMBOL_RUNA || sym == SYMBOL_RUNB) {
			if (!run_pos) {
				run_pos = 1;
				run_len = 0;
			}
			if (run_pos > bd->dbuf_size)
				return RETVAL_DATA_ERROR;
			run_len += (unsigned)(sym + 1) * run_pos;
			run_pos <<= 1;
			continue;
		}
		if (run_pos) {
			run_pos = 0;
			if (dbuf_count + run_len > bd->dbuf_size)
				return RETVAL_DATA_ERROR;
			unsigned char uc = bd->sym_to_byte[bd->mtf[0]];
			byte_count[uc] += run_len;
			while (run_len--)
				bd->dbuf[dbuf_count++] = uc;
		}
		if (sym > sym_total)
			break;	/* end of block */
		if (dbuf_count >= bd->dbuf_size)
			return RETVAL_DATA_ERROR;
		int idx = sym - 1;
		unsigned char v = bd->mtf[idx];
		memmove(bd->mtf + 1, bd->mtf, (size_t)idx);
		bd->mtf[0] = v;
		unsigned char uc = bd->sym_to_byte[v];
		byte_count[uc]++;
		bd->dbuf[dbuf_count++] = uc;
	}
	if (orig_ptr >= dbuf_count)
		return RETVAL_DATA_ERROR;

	// Inverse transform: each entry links to the next in output order.
	unsigned int sum = 0;
	for (int k = 0; k < 256; k++) {
		unsigned int c = byte_count[k];
		byte_count[k] = sum;
		sum += c;
	}
	for (unsigned int k = 0; k < dbuf_count; k++) {
		unsigned char uc = (unsigned char)(bd->dbuf[k] & 0xff);
		bd->dbuf[byte_count[uc]++] |= k << 8;
	}
	bd->write_pos = bd->dbuf[orig_ptr] >> 8;
	bd->write_count = dbuf_count;
	bd->write_current = -1;
	bd->write_run = 0;
	bd->write_copies = 0;
	bd->write_crc = 0xffffffff;
	return RETVAL_OK;
}

void crc_byte(bunzip_data *bd, unsigned char c)
{
	bd->write_crc = (bd->write_crc << 8) ^ bd->crc32_table[(bd->write_crc >> 24) ^ c];
}

// Up to len bytes of the current block after the final run-length step;
// the bytes produced, 0 at the block's end.
int read_block_bytes(bunzip_data *bd, unsigned char *out, int len)
{
	int got = 0;
	while (got < len) {
		if (bd->write_copies) {
			bd->write_copies--;
			out[got++] = (unsigned char)bd->write_current;
			crc_byte(bd, (unsigned char)bd->write_current);
			continue;
		}
		if (!bd->write_count)
			break;
		bd->write_count--;
		unsigned int e = bd->dbuf[bd->write_pos];
		bd->write_pos = e >> 8;
		int c = (int)(e & 0xff);
		// Four equal bytes are followed by a count of further copies.
		if (bd->write_run == 4) {
			bd->write_copies = c;
			bd->write_run = 0;
			continue;
		}
		if (c == bd->write_current) {
			bd->write_run++;
		} else {
			bd->write_current = c;
			bd->write_run = 1;
		}
		out[got++] = (unsigned char)c;
		crc_byte(bd, (unsigned char)c);
	}
	return got;
}

void finish_block_crc(bunzip_data *bd)
{
	unsigned int crc = ~bd->write_crc;
	bd->total_crc = ((bd->total_crc << 1) | (bd->total_crc >> 31)) ^ bd->header_crc;
	// A damaged block makes the stream's combined CRC fail at the end.
	if (crc != bd->header_crc)
		bd->total_crc ^= 0xffffffff;
}

int nofill(void *, unsigned int) { return -1; }

} // namespace

extern "C" int __init bunzip2(unsigned char *buf, int len, int (*fill)(void *, unsigned int),
			      int (*flush)(void *, unsigned int), unsigned char *outbuf, int *pos,
			      void (*error)(const char *x))
{
	int i = 0;
	unsigned char *out = outbuf;
	unsigned char *inbuf = buf;
	bunzip_data *bd = nullptr;
	if (flush)
		out = (unsigned char *)kmalloc(IOBUF_SIZE, GFP_KERNEL);
	if (!out) {
		error("Could not allocate output bufer");
		return RETVAL_OUT_OF_MEMORY;
	}
	if (!inbuf)
		inbuf = (unsigned char *)kmalloc(IOBUF_SIZE, GFP_KERNEL);
	if (!inbuf) {
		error("Could not allocate input bufer");
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_1;
	}
	bd = (bunzip_data *)vmalloc(sizeof(bunzip_data));
	if (!bd) {
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_0;
	}
	memset(bd, 0, sizeof(*bd));
	bd->inbuf = inbuf;
	bd->inbuf_count = buf ? len : 0;
	bd->fill = fill ? fill : nofill;
	for (unsigned int n = 0; n < 256; n++) {
		unsigned int c = n << 24;
		for (int k = 0; k < 8; k++)
			c = (c & 0x80000000) ? (c << 1) ^ 0x04c11db7 : (c << 1);
		bd->crc32_table[n] = c;
	}

	{
		unsigned int sig = get_bits(bd, 24);
		unsigned int level = get_bits(bd, 8);
		if (bd->input_eof || sig != 0x425a68 || level < '1' || level > '9') {
			i = RETVAL_NOT_BZIP_DATA;
			goto out;
		}
		bd->dbuf_size = 100000 * (level - '0');
		bd->dbuf = (unsigned int *)vmalloc(bd->dbuf_size * sizeof(unsigned int));
		if (!bd->dbuf) {
			i = RETVAL_OUT_OF_MEMORY;
			goto out;
		}
	}

	for (;;) {
		i = get_next_block(bd);
		// Fields read past the end are zeros and may look like bad data;
		// the input having ended is the cause to report.
		if (i == RETVAL_DATA_ERROR && bd->input_eof)
			i = RETVAL_UNEXPECTED_INPUT_EOF;
		if (i)
			break;
		int n;
		while ((n = read_block_bytes(bd, out, IOBUF_SIZE)) > 0) {
			if (flush) {
				if (flush(out, (unsigned)n) != n) {
					i = RETVAL_UNEXPECTED_OUTPUT_EOF;
					goto done;
				}
			} else {
				out += n;
			}
		}
		finish_block_crc(bd);
	}
	if (i == RETVAL_LAST_BLOCK) {
		// The stream ends with the combined CRC (header_crc after the end magic).
		if (bd->header_crc == bd->total_crc)
			i = RETVAL_OK;
		else
			error("Data integrity error when decompressing.");
	}
done:
	if (i == RETVAL_UNEXPECTED_OUTPUT_EOF)
		error("Compressed file ends unexpectedly");
	vfree(bd->dbuf);
out:
	if (pos)
		*pos = bd->inbuf_pos;
	vfree(bd);
exit_0:
	if (!buf)
		kfree(inbuf);
exit_1:
	if (flush)
		kfree(out);
	return i;
}
