// Stand-ins for the block-device calls of swap areas on partitions
// until block devices can be opened and claimed: claiming always fails,
// so swapon of a partition is refused.
#include "vorix/errno.h"
#include "vorix/printk.h"

struct file;
struct block_device;

extern "C" int swap_claim_bdev(file *, block_device **, unsigned int *)
{
	printk(KERN_WARNING "swapon: block devices cannot be claimed yet\n");
	return -ENODEV;
}

extern "C" void swap_release_bdev(block_device *, unsigned int) {}
