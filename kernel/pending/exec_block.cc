// Stand-ins for the block-device registry that root mounting asks, until
// it is built: no disk or partition is known.
#include "vorix/printk.h"
#include "vorix/types.h"

extern "C" {
void printk_all_partitions(void) { printk("(no block devices: the block layer is not built)\n"); }
dev_t blk_lookup_devt(const char *, int) { return 0; }
}
