// Stand-ins for the driver core and the block-device registry that root
// mounting asks, until they are built: no driver probes in the
// background, and no disk or partition is known.
#include "vorix/printk.h"
#include "vorix/types.h"

extern "C" {
void wait_for_device_probe(void) {}
void printk_all_partitions(void) { printk("(no block devices: the block layer is not built)\n"); }
dev_t blk_lookup_devt(const char *, int) { return 0; }
}
