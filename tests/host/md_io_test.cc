// md superblock writes against members whose devices refuse barriers: the
// write goes out again without the barrier, and later ones go plain.
#include <gtest/gtest.h>
#include <vector>
#include "host_support.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/mm_types.h"
#include "vorix/raid/md_k.h"
#include "vorix/wait.h"

namespace {
struct Sent {
	bio *b;
	unsigned long rw;
};
std::vector<Sent> sent;
bool refuse_barriers;
int errors_reported;
} // namespace

extern "C" {
bio *bio_alloc(gfp_t, int)
{
	bio *b = new bio();
	atomic_set(&b->refcount, 1);
	return b;
}
bio *bio_clone(bio *b, gfp_t)
{
	bio *n = new bio(*b);
	n->next = nullptr;
	atomic_set(&n->refcount, 1);
	return n;
}
void bio_put(bio *b) { delete b; }
int bio_add_page(bio *b, page *, unsigned int len, unsigned int)
{
	b->size = len;
	return (int)len;
}
// The device ends every request at once; a refused barrier ends not up to
// date, as the block layer ends it.
void submit_bio(int rw, bio *b)
{
	sent.push_back({b, (unsigned long)rw});
	bool barrier = rw & (1 << BIO_RW_BARRIER);
	if (barrier && refuse_barriers) {
		clear_bit(BIO_UPTODATE, &b->flags);
		b->end_io(b, -EOPNOTSUPP);
	} else {
		set_bit(BIO_UPTODATE, &b->flags);
		b->end_io(b, 0);
	}
}
void md_error(mddev *, rdev *) { errors_reported++; }
void dump_stack(void) {}
void prepare_to_wait(waitqueue_head *, wait_queue_t *, int) {}
void finish_wait(waitqueue_head *, wait_queue_t *) {}
void schedule(void) {}
void __wake_up(waitqueue_head *, unsigned, int, void *) {}
}

namespace {

TEST(MdSuperWrite, RefusedBarrierFallsBackToPlainWrites)
{
	for (bool refuse : {false, true}) {
		sent.clear();
		refuse_barriers = refuse;
		errors_reported = 0;
		mddev md{};
		md.barriers_work = 1;
		bdev bd{};
		rdev rd{};
		rd.md = &md;
		rd.bd = &bd;
		page pg{};
		for (int update = 0; update < 2; update++) {
			md_super_write(&md, &rd, 16, 512, &pg);
			md_super_wait(&md);
		}
		EXPECT_EQ(atomic_read(&md.pending_writes), 0) << refuse;
		EXPECT_EQ(md.biolist, nullptr) << refuse;
		EXPECT_EQ(errors_reported, 0) << refuse;
		EXPECT_EQ(test_bit(BarriersNotsupp, &rd.flags), refuse);
		EXPECT_EQ(md.barriers_work, refuse ? 0 : 1);
		// Refused: barrier, the same write plain, then plain from the start.
		std::vector<bool> want = refuse ? std::vector<bool>{true, false, false} : std::vector<bool>{true, true};
		ASSERT_EQ(sent.size(), want.size()) << refuse;
		for (size_t i = 0; i < sent.size(); i++) {
			EXPECT_EQ((sent[i].rw & (1 << BIO_RW_BARRIER)) != 0, want[i]) << refuse << " " << i;
			EXPECT_TRUE(sent[i].rw & (1 << BIO_RW_SYNCIO)) << i;
			EXPECT_TRUE(sent[i].rw & WRITE) << i;
		}
	}
}

} // namespace
