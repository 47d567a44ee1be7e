// The LZMA boot-time decompressor for the "alone" format: a properties
// byte, the dictionary size, the uncompressed size, then the range-coded
// stream of literals, matches and repeated matches.
#include "vorix/decompress.h"

#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/types.h"
#include "vorix/vmalloc.h"

namespace {

constexpr int LZMA_IOBUF_SIZE = 0x10000;
constexpr int BIT_MODEL_TOTAL_BITS = 11;
constexpr unsigned BIT_MODEL_TOTAL = 1u << BIT_MODEL_TOTAL_BITS;
constexpr int MOVE_BITS = 5;
constexpr unsigned TOP_VALUE = 1u << 24;

constexpr int NUM_POS_BITS_MAX = 4;
constexpr int LEN_NUM_LOW_BITS = 3;
constexpr int LEN_NUM_MID_BITS = 3;
constexpr int LEN_NUM_HIGH_BITS = 8;
constexpr int LEN_NUM_LOW_SYMBOLS = 1 << LEN_NUM_LOW_BITS;
constexpr int LEN_NUM_MID_SYMBOLS = 1 << LEN_NUM_MID_BITS;
// The length coder: two choice bits, then low, mid and high trees.
constexpr int LEN_CHOICE = 0;
constexpr int LEN_CHOICE_2 = 1;
constexpr int LEN_LOW = 2;
// Each of the 16 position states has its own 8-entry low and mid tree, while the high tree is
// shared: LEN_MID is 130, LEN_HIGH 258 and the whole coder 514 entries.
constexpr int LEN_MID = LEN_LOW + (LEN_NUM_LOW_SYMBOLS << NUM_POS_BITS_MAX);
constexpr int LEN_HIGH = LEN_MID + (LEN_NUM_MID_SYMBOLS << NUM_POS_BITS_MAX);
constexpr int LEN_CODER_SIZE = LEN_HIGH + (1 << LEN_NUM_HIGH_BITS);

constexpr int NUM_STATES = 12;
constexpr int NUM_LIT_STATES = 7;
constexpr int START_POS_MODEL_INDEX = 4;
constexpr int END_POS_MODEL_INDEX = 14;
constexpr int NUM_FULL_DISTANCES = 1 << (END_POS_MODEL_INDEX >> 1);
constexpr int NUM_POS_SLOT_BITS = 6;
constexpr int NUM_LEN_TO_POS_STATES = 4;
constexpr int NUM_ALIGN_BITS = 4;
constexpr int MATCH_MIN_LEN = 2;

// The probability table's layout: 1846 entries, then the literal coders.
constexpr int IS_MATCH = 0;
constexpr int IS_REP = IS_MATCH + (NUM_STATES << NUM_POS_BITS_MAX);
constexpr int IS_REP_G0 = IS_REP + NUM_STATES;
constexpr int IS_REP_G1 = IS_REP_G0 + NUM_STATES;
constexpr int IS_REP_G2 = IS_REP_G1 + NUM_STATES;
constexpr int IS_REP_0_LONG = IS_REP_G2 + NUM_STATES;
constexpr int POS_SLOT = IS_REP_0_LONG + (NUM_STATES << NUM_POS_BITS_MAX);
constexpr int SPEC_POS = POS_SLOT + (NUM_LEN_TO_POS_STATES << NUM_POS_SLOT_BITS);
// Slots 4 to 13 need 128 - 14 = 114 entries for their reverse trees, which share one packed array.
constexpr int ALIGN = SPEC_POS + NUM_FULL_DISTANCES - END_POS_MODEL_INDEX;
constexpr int LEN_CODER = ALIGN + (1 << NUM_ALIGN_BITS);
constexpr int REP_LEN_CODER = LEN_CODER + LEN_CODER_SIZE;
constexpr int LITERAL = REP_LEN_CODER + LEN_CODER_SIZE;
static_assert(LITERAL == 1846);

struct rc {
	unsigned char *buf, *ptr, *end;
	int (*fill)(void *, unsigned int);
	void (*error)(const char *);
	u32 code, range;
	bool eof;
};

// With flush, buffer is a cyclic window that doubles as the dictionary. Without it, buffer is the
// whole output, buffer_pos never wraps and global_pos stays 0.
struct writer {
	unsigned char *buffer;
	unsigned char previous_byte;
	size_t buffer_pos;
	size_t bufsize;		/* window size; flushed whole when full */
	size_t global_pos;	/* bytes before the window */
	int (*flush)(void *, unsigned int);
	bool bad;
};

unsigned char rc_byte(rc *r)
{
	if (r->ptr >= r->end) {
		// Once eof is set, fill is not called again and the error is not repeated; callers get
		// zeros until they test eof.
		int got = r->eof ? -1 : r->fill(r->buf, LZMA_IOBUF_SIZE);
		if (got <= 0) {
			// Stops the decoder instead of reading past the input.
			if (!r->eof)
				r->error("unexpected EOF");
			r->eof = true;
			return 0;
		}
		r->ptr = r->buf;
		r->end = r->buf + got;
	}
	return *r->ptr++;
}

void rc_normalize(rc *r)
{
	// One byte is enough: adaptation keeps probabilities between 31 and 2017, so a coded bit
	// leaves a range of at least 8192 * 31, which exceeds TOP_VALUE after a shift by 8.
	if (r->range < TOP_VALUE) {
		r->range <<= 8;
		r->code = (r->code << 8) | rc_byte(r);
	}
}

int rc_bit(rc *r, u16 *p)
{
	rc_normalize(r);
	// *p is the chance of a 0 bit out of 2048, and each result moves it by 1/32 of the remaining
	// distance: from 1024, a 0 gives 1056 and a 1 gives 992.
	u32 bound = (r->range >> BIT_MODEL_TOTAL_BITS) * *p;
	if (r->code < bound) {
		r->range = bound;
		*p = (u16)(*p + ((BIT_MODEL_TOTAL - *p) >> MOVE_BITS));
		return 0;
	}
	r->range -= bound;
	r->code -= bound;
	*p = (u16)(*p - (*p >> MOVE_BITS));
	return 1;
}

int rc_direct_bit(rc *r)
{
	// These bits have even odds and no adaptive probability, so the range is simply halved.
	rc_normalize(r);
	r->range >>= 1;
	if (r->code >= r->range) {
		r->code -= r->range;
		return 1;
	}
	return 0;
}

int rc_bit_tree(rc *r, u16 *p, int num_bits)
{
	// The leading 1 makes m a distinct index for every prefix and is subtracted at the end: bits
	// 1, 0, 1 take m through 3, 6 and 13, giving 13 - 8 = 5.
	int m = 1;
	for (int i = 0; i < num_bits; i++)
		m = (m << 1) + rc_bit(r, p + m);
	return m - (1 << num_bits);
}

int rc_reverse_bit_tree(rc *r, u16 *p, int num_bits)
{
	// The first bit decoded is the lowest of the result: 1, 1, 0 gives 3, where rc_bit_tree would
	// give 6.
	int m = 1, sym = 0;
	for (int i = 0; i < num_bits; i++) {
		int bit = rc_bit(r, p + m);
		m = (m << 1) + bit;
		sym |= bit << i;
	}
	return sym;
}

int len_decode(rc *r, u16 *p, int pos_state)
{
	// The three trees yield 0-7, 8-15 and 16-271; the caller adds MATCH_MIN_LEN afterwards.
	if (!rc_bit(r, p + LEN_CHOICE))
		return rc_bit_tree(r, p + LEN_LOW + (pos_state << LEN_NUM_LOW_BITS), LEN_NUM_LOW_BITS);
	if (!rc_bit(r, p + LEN_CHOICE_2))
		return LEN_NUM_LOW_SYMBOLS +
		       rc_bit_tree(r, p + LEN_MID + (pos_state << LEN_NUM_MID_BITS), LEN_NUM_MID_BITS);
	return LEN_NUM_LOW_SYMBOLS + LEN_NUM_MID_SYMBOLS + rc_bit_tree(r, p + LEN_HIGH, LEN_NUM_HIGH_BITS);
}

size_t get_pos(const writer *w) { return w->global_pos + w->buffer_pos; }

unsigned char peek_old_byte(const writer *w, u32 offs)
{
	size_t pos;
	if (!w->flush) {
		pos = w->buffer_pos - offs;
		return w->buffer[pos];
	}
	pos = w->buffer_pos;
	// Steps back over the window's start: with bufsize 100, buffer_pos 10 and offs 30, 20 remain
	// from the end, so entry 80 is read.
	while (offs > pos) {
		offs -= (u32)pos;
		pos = w->bufsize;
	}
	return w->buffer[pos - offs];
}

void write_byte(writer *w, unsigned char byte)
{
	w->buffer[w->buffer_pos++] = w->previous_byte = byte;
	// The flushed bytes stay in the window, because later matches still copy from them until they
	// are overwritten.
	if (w->flush && w->buffer_pos == w->bufsize) {
		w->buffer_pos = 0;
		w->global_pos += w->bufsize;
		w->flush(w->buffer, (unsigned)w->bufsize);
	}
}

int nofill(void *, unsigned int) { return -1; }

} // namespace

extern "C" int __init unlzma(unsigned char *buf, int in_len, int (*fill)(void *, unsigned int),
			     int (*flush)(void *, unsigned int), unsigned char *output, int *posp,
			     void (*error)(const char *x))
{
	int ret = -1;
	unsigned char *inbuf = buf;
	u16 *p = nullptr;
	writer w = {};
	rc r = {};
	if (!inbuf)
		inbuf = (unsigned char *)kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL);
	if (!inbuf) {
		error("Could not allocate input bufer");
		goto exit_0;
	}
	r.buf = r.ptr = inbuf;
	r.end = inbuf + (buf ? in_len : 0);
	r.fill = fill ? fill : nofill;
	r.error = error;

	{
		// The header: properties, dictionary size, uncompressed size.
		unsigned char hdr[13];
		for (int i = 0; i < 13; i++)
			hdr[i] = rc_byte(&r);
		if (r.eof)
			goto exit_1;
		if (hdr[0] >= 9 * 5 * 5) {
			error("bad header");
			goto exit_1;
		}
		// The byte packs (pb * 5 + lp) * 9 + lc, hence the limit of 225: 93 gives lc 3, lp 0 and
		// pb 2.
		int lc = hdr[0] % 9, lp = (hdr[0] / 9) % 5, pb = hdr[0] / 45;
		u32 dict_size = (u32)hdr[1] | (u32)hdr[2] << 8 | (u32)hdr[3] << 16 | (u32)hdr[4] << 24;
		u64 dst_size = 0;
		for (int i = 0; i < 8; i++)
			dst_size |= (u64)hdr[5 + i] << (8 * i);
		if (!dict_size)
			dict_size = 1;

		w.flush = flush;
		if (flush) {
			// No match can reach back further than the output is long, so a small output needs
			// only a small window. An unknown size, stored as all ones, selects dict_size.
			w.bufsize = dst_size < dict_size ? (size_t)dst_size : dict_size;
			if (!w.bufsize)
				w.bufsize = 1;
			w.buffer = (unsigned char *)vmalloc(w.bufsize);
		} else {
			w.bufsize = (size_t)dst_size;
			w.buffer = output;
		}
		if (!w.buffer)
			goto exit_1;
		// A literal coder has 0x300 entries: 0x100 for plain literals and 0x100 for each value of
		// the match bit. With lc 3 and lp 0 the table has 1846 + 6144 = 7990.
		size_t nprobs = (size_t)LITERAL + ((size_t)0x300 << (lc + lp));
		p = (u16 *)vmalloc(nprobs * sizeof(u16));
		if (!p)
			goto exit_2;
		for (size_t i = 0; i < nprobs; i++)
			p[i] = BIT_MODEL_TOTAL >> 1;

		// The range coder's first five bytes.
		r.range = 0xffffffff;
		// code holds 32 bits, so the first of the five bytes is shifted out again.
		for (int i = 0; i < 5; i++)
			r.code = (r.code << 8) | rc_byte(&r);

		u32 pos_state_mask = (1u << pb) - 1, literal_pos_mask = (1u << lp) - 1;
		u32 rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
		// States below NUM_LIT_STATES mean the last item was a literal, the others that it was a
		// match or a repeat.
		int state = 0;
		ret = 0;
		while (get_pos(&w) < dst_size && !r.eof) {
			u32 pos_state = (u32)get_pos(&w) & pos_state_mask;
			u16 *prob = p + IS_MATCH + (state << NUM_POS_BITS_MAX) + pos_state;
			if (!rc_bit(&r, prob)) {
				// A literal, coded against the byte at rep0 after a match.
				u16 *lit = p + LITERAL +
					   0x300 * ((((u32)get_pos(&w) & literal_pos_mask) << lc) +
						    (w.previous_byte >> (8 - lc)));
				int sym = 1;
				if (state >= NUM_LIT_STATES) {
					if (get_pos(&w) < rep0) {
						ret = -1;
						break;
					}
					int match_byte = peek_old_byte(&w, rep0);
					do {
						// The match byte's bit selects the probability set. After the first
						// differing bit it predicts nothing more, and the plain tree decodes the
						// rest.
						int match_bit = (match_byte >> 7) & 1;
						match_byte <<= 1;
						int bit = rc_bit(&r, lit + 0x100 + (match_bit << 8) + sym);
						sym = (sym << 1) | bit;
						if (match_bit != bit)
							break;
					} while (sym < 0x100);
				}
				while (sym < 0x100)
					sym = (sym << 1) | rc_bit(&r, lit + sym);
				write_byte(&w, (unsigned char)sym);
				state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
				continue;
			}

			int len;
			if (rc_bit(&r, p + IS_REP + state)) {
				if (!rc_bit(&r, p + IS_REP_G0 + state)) {
					if (!rc_bit(&r, p + IS_REP_0_LONG + (state << NUM_POS_BITS_MAX) + pos_state)) {
						// One byte again from rep0.
						state = state < NUM_LIT_STATES ? 9 : 11;
						if (get_pos(&w) < rep0) {
							ret = -1;
							break;
						}
						write_byte(&w, peek_old_byte(&w, rep0));
						continue;
					}
				} else {
					// The chosen distance moves to the front and those before it shift down:
					// taking rep2 from 5, 9, 20, 7 leaves 20, 5, 9, 7.
					u32 dist;
					if (!rc_bit(&r, p + IS_REP_G1 + state)) {
						dist = rep1;
					} else {
						if (!rc_bit(&r, p + IS_REP_G2 + state)) {
							dist = rep2;
						} else {
							dist = rep3;
							rep3 = rep2;
						}
						rep2 = rep1;
					}
					rep1 = rep0;
					rep0 = dist;
				}
				state = state < NUM_LIT_STATES ? 8 : 11;
				len = len_decode(&r, p + REP_LEN_CODER, (int)pos_state);
			} else {
				rep3 = rep2;
				rep2 = rep1;
				rep1 = rep0;
				len = len_decode(&r, p + LEN_CODER, (int)pos_state);
				state = state < NUM_LIT_STATES ? 7 : 10;
				// len still lacks MATCH_MIN_LEN here, so lengths 2, 3 and 4 have their own slot
				// trees and 5 upwards share the last.
				int len_state = len < NUM_LEN_TO_POS_STATES ? len : NUM_LEN_TO_POS_STATES - 1;
				int pos_slot =
					rc_bit_tree(&r, p + POS_SLOT + (len_state << NUM_POS_SLOT_BITS), NUM_POS_SLOT_BITS);
				u32 dist;
				if (pos_slot >= START_POS_MODEL_INDEX) {
					// A slot gives the distance's top two bits and the number of bits below them:
					// slot 10 starts at 32 with 4 more bits, covering 32 to 47.
					int num_bits = (pos_slot >> 1) - 1;
					dist = (2u | ((u32)pos_slot & 1)) << num_bits;
					if (pos_slot < END_POS_MODEL_INDEX) {
						// Tree indexes start at 1, so slot 4 begins exactly at SPEC_POS, and slot
						// 13 ends at its entry 113, the last before ALIGN.
						dist += (u32)rc_reverse_bit_tree(&r, p + SPEC_POS + dist - pos_slot - 1, num_bits);
					} else {
						u32 direct = 0;
						for (int i = 0; i < num_bits - NUM_ALIGN_BITS; i++)
							direct = (direct << 1) | (u32)rc_direct_bit(&r);
						dist += direct << NUM_ALIGN_BITS;
						dist += (u32)rc_reverse_bit_tree(&r, p + ALIGN, NUM_ALIGN_BITS);
					}
				} else {
					dist = (u32)pos_slot;
				}
				// The end marker: a match at distance 0xffffffff + 1.
				if (dist == 0xffffffff)
					break;
				rep0 = dist + 1;
			}
			len += MATCH_MIN_LEN;
			// Checked before copying, so that peek_old_byte never reaches before the first byte
			// written or beyond what the window retains.
			if (rep0 > get_pos(&w) || (flush && rep0 > w.bufsize)) {
				ret = -1;
				break;
			}
			do {
				// Copying byte by byte lets a match overlap its own output: rep0 1 with length 5
				// repeats the last byte five times.
				write_byte(&w, peek_old_byte(&w, rep0));
				len--;
			} while (len != 0 && get_pos(&w) < dst_size);
		}
		if (r.eof)
			ret = -1;
		if (ret && !r.eof)
			error("corrupted data");
		else if (flush && w.buffer_pos)
			flush(w.buffer, (unsigned)w.buffer_pos);
	}
	if (posp)
		*posp = (int)(r.ptr - r.buf);
	vfree(p);
exit_2:
	// Without flush, w.buffer is the caller's output and must not be freed.
	if (flush)
		vfree(w.buffer);
exit_1:
	if (!buf)
		kfree(inbuf);
exit_0:
	return ret;
}
