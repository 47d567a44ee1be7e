// The synchronous block-cipher kind and its block walk: stretches of
// source and destination mapped in place where both are aligned, through
// a bounce page where not, and single blocks that straddle pages through
// a small buffer laid out so that no block crosses a page.
#include "crypto/blkcipher.h"
#include "crypto/internal.h"
#include "crypto/skcipher.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/hardirq.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Feeds data to a cipher implementation piece by piece, and sets up transforms for synchronous
// ciphers. An implementation starts a walk, processes walk->nbytes bytes from src to dst and calls
// blkcipher_walk_done with the count it left over, until walk->nbytes is 0. blkcipher_walk_next
// chooses a way for each step, and the SLOW, COPY and DIFF flags tell blkcipher_walk_done how to
// finish it. IV copy, bounce page and block buffer are released when the walk ends, so a walk must
// be carried through or ended with an error.
#define MAX_IVSIZE 512

// a must be a power of two: align_up(13, 8) is (13 + 7) & ~7 = 16.
static inline unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

// The first place from start on where len bytes do not cross a page.
static inline u8 *blkcipher_get_spot(u8 *start, unsigned int len)
{
	// With 4096-byte pages, start 4090 and len 16, the last byte is at 4105, whose page begins at
	// 4096, and that is returned. From start 100 the page begins at 0, below start, so start
	// stands. len must not exceed a page.
	u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & ~(PAGE_SIZE - 1));
	return end_page > start ? end_page : start;
}

static inline void blkcipher_map_src(blkcipher_walk *walk) { walk->src.virt.addr = (u8 *)scatterwalk_map(&walk->in, 0); }
static inline void blkcipher_map_dst(blkcipher_walk *walk) { walk->dst.virt.addr = (u8 *)scatterwalk_map(&walk->out, 1); }
static inline void blkcipher_unmap_src(blkcipher_walk *walk) { scatterwalk_unmap(walk->src.virt.addr, 0); }
static inline void blkcipher_unmap_dst(blkcipher_walk *walk) { scatterwalk_unmap(walk->dst.virt.addr, 1); }

static inline bool scatterwalk_aligned(scatter_walk *walk, unsigned int alignmask)
{
	return !(walk->offset & alignmask);
}

static int blkcipher_walk_next(blkcipher_desc *desc, blkcipher_walk *walk);

static unsigned int blkcipher_done_slow(blkcipher_walk *walk, unsigned int bsize, unsigned int alignmask)
{
	// These two steps must match blkcipher_next_slow, which placed the output block at this spot.
	u8 *addr = (u8 *)align_up((unsigned long)walk->buffer, alignmask + 1);

	addr = blkcipher_get_spot(addr, bsize);
	scatterwalk_copychunks(addr, &walk->out, bsize, 1);
	return bsize;
}

static unsigned int blkcipher_done_fast(blkcipher_walk *walk, unsigned int n)
{
	// The result of a copied step is in the bounce page, and the destination is mapped just for
	// this memcpy.
	if (walk->flags & BLKCIPHER_WALK_COPY) {
		blkcipher_map_dst(walk);
		memcpy(walk->dst.virt.addr, walk->page, n);
		blkcipher_unmap_dst(walk);
	} else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
		// A second mapping exists only if blkcipher_next_fast set DIFF. The unmaps run in the
		// reverse order of its maps.
		if (walk->flags & BLKCIPHER_WALK_DIFF)
			blkcipher_unmap_dst(walk);
		blkcipher_unmap_src(walk);
	}
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	return n;
}

// err is the number of bytes of this step left unprocessed, or a negative error. With walk->total
// 100, walk->nbytes 40 and err 8, n is 32 and 68 bytes remain for the next steps. A return of 0
// means either that a new step is ready or that the walk is over; walk->nbytes tells which.
extern "C" int blkcipher_walk_done(blkcipher_desc *desc, blkcipher_walk *walk, int err)
{
	crypto_tfm *tfm = crypto_blkcipher_tfm(desc->tfm);
	unsigned int nbytes = 0;

	if (likely(err >= 0)) {
		unsigned int n = walk->nbytes - (unsigned int)err;

		if (likely(!(walk->flags & BLKCIPHER_WALK_SLOW))) {
			n = blkcipher_done_fast(walk, n);
		} else if (WARN_ON(err)) {
			// A slow step holds a single block, which has to be processed whole. Leftover bytes
			// end the walk, with nbytes still 0.
			err = -EINVAL;
			goto err;
		} else {
			n = blkcipher_done_slow(walk, n, crypto_tfm_alg_alignmask(tfm));
		}
		nbytes = walk->total - n;
		err = 0;
	}
	scatterwalk_done(&walk->in, 0, (int)nbytes);
	scatterwalk_done(&walk->out, 1, (int)nbytes);

err:
	// After an error nbytes is 0 as well, so the walk takes the clean-up below instead of another
	// step.
	walk->total = nbytes;
	walk->nbytes = nbytes;
	if (nbytes) {
		if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
		return blkcipher_walk_next(desc, walk);
	}
	// The walk used an aligned copy of the IV. Its final value goes back to the caller before the
	// buffer that holds it is freed.
	if (walk->iv != desc->info)
		memcpy(desc->info, walk->iv, tfm->alg->u.blkcipher.ivsize);
	// buffer may be the bounce page on loan from blkcipher_next_slow; the test keeps kfree away
	// from it, and free_page releases it once.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
	return err;
}
EXPORT_SYMBOL_GPL(blkcipher_walk_done);

static int blkcipher_next_slow(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int bsize,
			       unsigned int alignmask)
{
	unsigned int aligned_bsize = (unsigned int)align_up(bsize, alignmask + 1);

	// An existing buffer is reused, be it from an earlier slow step or from blkcipher_copy_iv,
	// which leaves room for two blocks ahead of the IV. The bounce page comes next, and a new
	// allocation last.
	if (!walk->buffer)
		walk->buffer = (u8 *)walk->page;
	if (!walk->buffer) {
		// Room for two blocks plus what blkcipher_get_spot may skip. With bsize 16 and alignmask 3
		// this is 48 - 4 + 0 = 44: 32 bytes of blocks and at most 12 skipped before a page
		// boundary. The last term covers alignment beyond the allocator's 8 bytes.
		unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~7u);
		walk->buffer = (u8 *)kmalloc(n, GFP_ATOMIC);
		// Going through blkcipher_walk_done ends the walk properly: the IV and the memory held so
		// far are dealt with there.
		if (!walk->buffer)
			return blkcipher_walk_done(desc, walk, -ENOMEM);
	}
	walk->dst.virt.addr = (u8 *)align_up((unsigned long)walk->buffer, alignmask + 1);
	walk->dst.virt.addr = blkcipher_get_spot(walk->dst.virt.addr, bsize);
	// The source block gets its own slot behind the destination block, which blkcipher_done_slow
	// later copies out.
	walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);
	scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);
	walk->nbytes = bsize;
	walk->flags |= BLKCIPHER_WALK_SLOW;
	return 0;
}

// The cipher works in place in the bounce page: src and dst both point there, and
// blkcipher_done_fast copies the result to the real destination.
static int blkcipher_next_copy(blkcipher_walk *walk)
{
	u8 *tmp = (u8 *)walk->page;

	blkcipher_map_src(walk);
	memcpy(tmp, walk->src.virt.addr, walk->nbytes);
	blkcipher_unmap_src(walk);
	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;
	return 0;
}

static int blkcipher_next_fast(blkcipher_walk *walk)
{
	struct page *src_page = scatterwalk_page(&walk->in), *dst_page = scatterwalk_page(&walk->out);
	unsigned long src_off = walk->in.offset & (PAGE_SIZE - 1), dst_off = walk->out.offset & (PAGE_SIZE - 1);

	walk->src.phys.page = src_page;
	walk->src.phys.offset = src_off;
	walk->dst.phys.page = dst_page;
	walk->dst.phys.offset = dst_off;
	if (walk->flags & BLKCIPHER_WALK_PHYS)
		return 0;
	blkcipher_map_src(walk);
	// In-place operation shares one mapping. A second is made, and recorded in DIFF, when page or
	// offset differ.
	walk->dst.virt.addr = walk->src.virt.addr;
	if (src_page != dst_page || src_off != dst_off) {
		walk->flags |= BLKCIPHER_WALK_DIFF;
		blkcipher_map_dst(walk);
	}
	return 0;
}

static int blkcipher_walk_next(blkcipher_desc *desc, blkcipher_walk *walk)
{
	crypto_tfm *tfm = crypto_blkcipher_tfm(desc->tfm);
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int bsize, n = walk->total;
	int err;

	if (unlikely(n < walk->blocksize)) {
		desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
		return blkcipher_walk_done(desc, walk, -EINVAL);
	}
	// These flags describe one step. A SLOW left over from the step before would make
	// blkcipher_walk_done copy from the block buffer instead of finishing the fast step.
	walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
	// Sized before a missing bounce page zeroes n, so that such a walk
	// falls back to single blocks instead of handing out empty stretches.
	bsize = walk->blocksize < n ? walk->blocksize : n;
	// One misaligned side is enough to send the step through the bounce page, which is allocated
	// once and kept for the rest of the walk.
	if (!scatterwalk_aligned(&walk->in, alignmask) || !scatterwalk_aligned(&walk->out, alignmask)) {
		walk->flags |= BLKCIPHER_WALK_COPY;
		if (!walk->page) {
			walk->page = (void *)__get_free_page(GFP_ATOMIC);
			if (!walk->page)
				n = 0;
		}
	}
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	// Reached when the next block does not fit in one stretch of source or destination, or when n
	// was zeroed for want of a bounce page.
	if (unlikely(n < bsize)) {
		err = blkcipher_next_slow(desc, walk, bsize, alignmask);
		goto set_phys;
	}
	walk->nbytes = n;
	if (walk->flags & BLKCIPHER_WALK_COPY) {
		err = blkcipher_next_copy(walk);
		goto set_phys;
	}
	return blkcipher_next_fast(walk);

set_phys:
	if (walk->flags & BLKCIPHER_WALK_PHYS) {
		// Both addresses are read before any phys field is written, so the conversion holds even
		// if the two forms share storage.
		u8 *src = walk->src.virt.addr, *dst = walk->dst.virt.addr;
		walk->src.phys.page = virt_to_page(src);
		walk->dst.phys.page = virt_to_page(dst);
		walk->src.phys.offset = (unsigned long)src & (PAGE_SIZE - 1);
		walk->dst.phys.offset = (unsigned long)dst & (PAGE_SIZE - 1);
	}
	return err;
}

static int blkcipher_copy_iv(blkcipher_walk *walk, crypto_tfm *tfm, unsigned int alignmask)
{
	unsigned int bs = walk->blocksize;
	unsigned int ivsize = tfm->alg->u.blkcipher.ivsize;
	unsigned int aligned_bs = (unsigned int)align_up(bs, alignmask + 1);
	// Two block slots for slow steps, the IV, and what may be skipped at a page boundary. With bs
	// and ivsize 16 and alignmask 3 this is 32 + 16 + 16 - 4 + 0 = 60: 48 bytes of content and up
	// to 12 skipped.
	unsigned int size = aligned_bs * 2 + ivsize + (aligned_bs > ivsize ? aligned_bs : ivsize) - (alignmask + 1) +
			    (alignmask & ~7u);
	u8 *iv;

	walk->buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
	if (!walk->buffer)
		return -ENOMEM;
	iv = (u8 *)align_up((unsigned long)walk->buffer, alignmask + 1);
	// The first two moves step over the block slots by the same rule as blkcipher_next_slow, so
	// that its blocks do not overwrite the IV.
	iv = blkcipher_get_spot(iv, bs) + aligned_bs;
	iv = blkcipher_get_spot(iv, bs) + aligned_bs;
	iv = blkcipher_get_spot(iv, ivsize);
	walk->iv = (u8 *)memcpy(iv, walk->iv, ivsize);
	return 0;
}

static int blkcipher_walk_first(blkcipher_desc *desc, blkcipher_walk *walk)
{
	crypto_tfm *tfm = crypto_blkcipher_tfm(desc->tfm);
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);

	if (WARN_ON_ONCE_AT(in_irq(), "crypto/blkcipher", 0))
		return -EDEADLK;
	// With nothing to process, nbytes is 0 and the caller's loop does not run. No memory has been
	// taken at this point.
	walk->nbytes = walk->total;
	if (unlikely(!walk->total))
		return 0;
	// Cleared before the IV is looked at, since blkcipher_copy_iv may set it. If that fails,
	// nothing has been allocated and a plain return is enough.
	walk->buffer = nullptr;
	walk->iv = (u8 *)desc->info;
	if (unlikely((unsigned long)walk->iv & alignmask)) {
		int err = blkcipher_copy_iv(walk, tfm, alignmask);
		if (err)
			return err;
	}
	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);
	walk->page = nullptr;
	return blkcipher_walk_next(desc, walk);
}

extern "C" int blkcipher_walk_virt(blkcipher_desc *desc, blkcipher_walk *walk)
{
	// The flag is cleared explicitly because the walk comes from the caller and
	// blkcipher_walk_first leaves its flags as they are.
	walk->flags &= ~BLKCIPHER_WALK_PHYS;
	walk->blocksize = crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(desc->tfm));
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_virt);

// Stretches as pages and in-page offsets, for implementations that map
// them themselves.
extern "C" int blkcipher_walk_phys(blkcipher_desc *desc, blkcipher_walk *walk)
{
	walk->flags |= BLKCIPHER_WALK_PHYS;
	walk->blocksize = crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(desc->tfm));
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_phys);

extern "C" int blkcipher_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int blocksize)
{
	walk->flags &= ~BLKCIPHER_WALK_PHYS;
	walk->blocksize = blocksize;
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_virt_block);

static int setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	blkcipher_alg *cipher = &tfm->alg->u.blkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	// The extra alignmask bytes let the start move up to the next aligned address, by 15 bytes at
	// most for an alignmask of 15.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)align_up((unsigned long)buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	int ret = cipher->setkey(tfm, alignbuffer, keylen);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

static int setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	blkcipher_alg *cipher = &tfm->alg->u.blkcipher;

	// Both limits are inclusive. The length is checked before the key is copied or handed to the
	// cipher.
	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if ((unsigned long)key & crypto_tfm_alg_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

static unsigned int crypto_blkcipher_ctxsize(crypto_alg *alg, u32, u32 mask)
{
	blkcipher_alg *cipher = &alg->u.blkcipher;
	unsigned int len = alg->ctxsize;

	// A mask that covers all type bits selects the synchronous interface, which keeps an IV behind
	// the context. A ctxsize of 100 with alignmask 15 and ivsize 16 gives 112 + 16 = 128.
	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
		len = (unsigned int)align_up(len, alg->alignmask + 1);
		len += cipher->ivsize;
	}
	return len;
}

static int async_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

static int async_encrypt(ablkcipher_request *req)
{
	crypto_tfm *tfm = req->base.tfm;
	// The descriptor can live on the stack because the cipher is finished when encrypt returns;
	// its result is the return value of the request.
	blkcipher_desc desc = {.tfm = __crypto_blkcipher_cast(tfm), .info = req->info, .flags = req->base.flags};

	return tfm->alg->u.blkcipher.encrypt(&desc, req->dst, req->src, req->nbytes);
}

static int async_decrypt(ablkcipher_request *req)
{
	crypto_tfm *tfm = req->base.tfm;
	blkcipher_desc desc = {.tfm = __crypto_blkcipher_cast(tfm), .info = req->info, .flags = req->base.flags};

	return tfm->alg->u.blkcipher.decrypt(&desc, req->dst, req->src, req->nbytes);
}

// Installed when the cipher has no IV: there is nothing to generate, so these pass the inner
// request straight on.
static int skcipher_null_givencrypt(skcipher_givcrypt_request *req) { return crypto_ablkcipher_encrypt(&req->creq); }
static int skcipher_null_givdecrypt(skcipher_givcrypt_request *req) { return crypto_ablkcipher_decrypt(&req->creq); }

static int crypto_init_blkcipher_ops_sync(crypto_tfm *tfm)
{
	blkcipher_tfm *crt = &tfm->ops.blkcipher;
	blkcipher_alg *alg = &tfm->alg->u.blkcipher;
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;

	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	// Arrives at the IV room laid out by crypto_blkcipher_ctxsize. With an ivsize of 0 no bytes
	// are reserved there, and crt->iv must not be written through.
	unsigned long addr = align_up((unsigned long)crypto_tfm_ctx(tfm), align);
	addr += align_up(tfm->alg->ctxsize, align);
	crt->iv = (void *)addr;
	return 0;
}

// A synchronous cipher used through the request interface runs its
// requests at once.
static int crypto_init_blkcipher_ops_async(crypto_tfm *tfm)
{
	ablkcipher_tfm *crt = &tfm->ops.ablkcipher;
	blkcipher_alg *alg = &tfm->alg->u.blkcipher;

	crt->setkey = async_setkey;
	crt->encrypt = async_encrypt;
	crt->decrypt = async_decrypt;
	if (!alg->ivsize) {
		crt->givencrypt = skcipher_null_givencrypt;
		crt->givdecrypt = skcipher_null_givdecrypt;
	}
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static int crypto_init_blkcipher_ops(crypto_tfm *tfm, u32, u32 mask)
{
	// Checked before either interface is set up, so no transform exists with a larger IV.
	if (tfm->alg->u.blkcipher.ivsize > MAX_IVSIZE)
		return -EINVAL;
	// Must stay the same test as in crypto_blkcipher_ctxsize; otherwise crt->iv would point at
	// room that was not allocated.
	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK)
		return crypto_init_blkcipher_ops_sync(tfm);
	return crypto_init_blkcipher_ops_async(tfm);
}

static void crypto_blkcipher_show(seq_file *m, crypto_alg *alg)
{
	seq_printf(m, "type         : blkcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "min keysize  : %u\n", alg->u.blkcipher.min_keysize);
	seq_printf(m, "max keysize  : %u\n", alg->u.blkcipher.max_keysize);
	seq_printf(m, "ivsize       : %u\n", alg->u.blkcipher.ivsize);
	seq_printf(m, "geniv        : %s\n", alg->u.blkcipher.geniv ?: "<default>");
}

const crypto_type crypto_blkcipher_type = {
	.ctxsize = crypto_blkcipher_ctxsize,
	.init = crypto_init_blkcipher_ops,
	.show = crypto_blkcipher_show,
};
EXPORT_SYMBOL_GPL(crypto_blkcipher_type);
