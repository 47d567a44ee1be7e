// The eight ISA DMA channels: who holds each, claimed and released with
// atomic exchanges; /proc/dma lists the taken ones.
#include "vorix/export.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/spinlock.h"

#define MAX_DMA_CHANNELS 8

struct dma_chan {
	int lock;
	const char *device_id;
};

static dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

extern "C" {

// Held by drivers while they program the controller.
DEFINE_SPINLOCK(dma_spin_lock);

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 1, __ATOMIC_SEQ_CST) != 0)
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 0, __ATOMIC_SEQ_CST) == 0)
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}

} // extern "C"

static int proc_dma_show(seq_file *m, void *)
{
	for (int i = 0; i < MAX_DMA_CHANNELS; i++)
		if (READ_ONCE(dma_chan_busy[i].lock))
			seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
	return 0;
}

static int proc_dma_open(inode *, file *f) { return single_open(f, proc_dma_show, nullptr); }

static constinit const file_operations proc_dma_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_dma_open,
	.release = single_release,
};

static int __init proc_dma_init(void)
{
	proc_create("dma", 0, nullptr, &proc_dma_operations);
	return 0;
}
__initcall(proc_dma_init);

// ISA drivers in modules claim their channels through these.
EXPORT_SYMBOL(request_dma);
EXPORT_SYMBOL(free_dma);
EXPORT_SYMBOL(dma_spin_lock);
