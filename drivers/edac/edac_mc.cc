// The EDAC memory-controller registry: allocation, registration in index
// order, error reports with counting, logging and software scrubbing, and
// the polling of controllers that have no interrupt.
#include "drivers/edac/edac_core.h"
#include "asm/page.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Keeps the registered memory controllers on one list and turns their error reports into counters
// and log lines. A driver gets a controller from edac_mc_alloc and fills it in; edac_mc_add_mc
// then lists it, creates its sysfs entries and starts polling if it has a poll_check.
// edac_mc_del_mc undoes that and hands the record back for edac_mc_free. mem_ctls_mutex guards
// changes to the list and to op_state after allocation, and poll_check runs with it held. The
// report handlers take no lock: they check the indexes, then log and count.
static DEFINE_MUTEX(mem_ctls_mutex);
// Linked through mem_ctl_info's link in rising mc_number order. Both edac_mc_find and the
// insertion code stop early because of that order.
static LIST_HEAD(mc_devices);

// Parts of one allocation start aligned for their elements.
extern "C" void *edac_align_ptr(void *ptr, unsigned size)
{
	unsigned align, r;

	// The element size stands in for its alignment: anything larger than a long gets long long
	// alignment, a 2-byte element gets short alignment. Sizes 0 and 1 need none, so ptr comes back
	// unchanged.
	if (size > sizeof(long))
		align = sizeof(long long);
	else if (size > sizeof(int))
		align = sizeof(long);
	else if (size > sizeof(short))
		align = sizeof(int);
	else if (size > sizeof(char))
		align = sizeof(short);
	else
		return ptr;
	r = (unsigned)((unsigned long)ptr % align);
	if (r == 0)
		return ptr;
	// Rounds up to the next multiple: address 20 with align 8 gives r = 4 and returns 24.
	return (void *)((unsigned long)ptr + align - r);
}
EXPORT_SYMBOL_GPL(edac_align_ptr);

// Puts the controller, its rows, the channels of all rows and the driver's private area in one
// zeroed block, so a single kfree releases them together. Returns null if the memory or the sysfs
// object cannot be had.
extern "C" mem_ctl_info *edac_mc_alloc(unsigned sz_pvt, unsigned nr_csrows, unsigned nr_chans, int edac_index)
{
	mem_ctl_info *mci;
	csrow_info *csi, *csrow;
	channel_info *chi, *chp, *chan;
	void *pvt;
	unsigned size;

	// Offsets first, as if the block started at 0.
	mci = (mem_ctl_info *)0;
	csi = (csrow_info *)edac_align_ptr(&mci[1], sizeof(*csi));
	chi = (channel_info *)edac_align_ptr(&csi[nr_csrows], sizeof(*chi));
	pvt = edac_align_ptr(&chi[nr_chans * nr_csrows], sz_pvt);
	// pvt is still the offset of the last part, so adding that part's length gives the size of the
	// whole block.
	size = (unsigned)((unsigned long)pvt) + sz_pvt;

	mci = (mem_ctl_info *)kzalloc(size, GFP_KERNEL);
	if (!mci)
		return nullptr;
	csi = (csrow_info *)((char *)mci + (unsigned long)csi);
	chi = (channel_info *)((char *)mci + (unsigned long)chi);
	// With no private bytes the offset would point just past the block, so the driver gets null
	// instead.
	pvt = sz_pvt ? (char *)mci + (unsigned long)pvt : nullptr;

	mci->mc_number = edac_index;
	mci->rows = csi;
	mci->private_area = pvt;
	mci->row_count = (int)nr_csrows;
	for (unsigned row = 0; row < nr_csrows; row++) {
		csrow = &csi[row];
		csrow->row_index = (int)row;
		csrow->mci = mci;
		csrow->channel_count = nr_chans;
		// Channels lie row by row in one array: with 2 channels per row, row 3 starts at chi[6].
		chp = &chi[row * nr_chans];
		csrow->channels = chp;
		for (unsigned chn = 0; chn < nr_chans; chn++) {
			chan = &chp[chn];
			chan->channel_index = (int)chn;
			chan->csrow = csrow;
		}
	}
	mci->op_state = OP_ALLOC;
	INIT_LIST_HEAD(&mci->group_list);

	// Needs mc_number, which names the directory. The object lasts until edac_mc_free, so it
	// outlives an edac_mc_del_mc.
	if (edac_mc_register_sysfs_main_kobj(mci)) {
		kfree(mci);
		return nullptr;
	}
	return mci;
}
EXPORT_SYMBOL_GPL(edac_mc_alloc);

// The kobject is dropped first because it lies inside the block that kfree releases. The list link
// lies there too, so the controller must already be off the list.
extern "C" void edac_mc_free(mem_ctl_info *mci)
{
	edac_mc_unregister_sysfs_main_kobj(mci);
	kfree(mci);
}
EXPORT_SYMBOL_GPL(edac_mc_free);

// Callers hold mem_ctls_mutex, so the list cannot change during the walk.
static mem_ctl_info *find_mci_by_dev(device *dev)
{
	mem_ctl_info *mci;
	list_for_each_entry(mci, &mc_devices, link)
		if (mci->dev == dev)
			return mci;
	return nullptr;
}

extern "C" mem_ctl_info *edac_mc_find(int idx)
{
	mem_ctl_info *mci;
	list_for_each_entry(mci, &mc_devices, link) {
		// The first number not below idx settles it: with 0, 2 and 5 listed, a search for 3 stops
		// at 5 and returns null.
		if (mci->mc_number >= idx) {
			if (mci->mc_number == idx)
				return mci;
			break;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(edac_mc_find);

// ---- Polling ----

static void edac_mc_workq_function(work_item *work_req)
{
	delayed_work *d_work = container_of(work_req, delayed_work, work);
	mem_ctl_info *mci = container_of(d_work, mem_ctl_info, work);

	mutex_lock(&mem_ctls_mutex);
	// edac_mc_del_mc sets this state. Returning here skips the re-queue at the end, which is what
	// keeps a poll going.
	if (mci->op_state == OP_OFFLINE) {
		mutex_unlock(&mem_ctls_mutex);
		return;
	}
	if (edac_mc_assert_error_check_and_clear() && mci->poll_check)
		mci->poll_check(mci);
	mutex_unlock(&mem_ctls_mutex);
	// Delayed work runs once per queueing, so each run queues the next. The period is read afresh
	// each time and picks up a changed parameter.
	queue_delayed_work(edac_workqueue, &mci->work, msecs_to_jiffies((unsigned)edac_mc_get_poll_msec()));
}

static void edac_mc_workq_setup(mem_ctl_info *mci, unsigned msec)
{
	// The caller must set op_state first; in any other state no work is queued.
	if (mci->op_state != OP_RUNNING_POLL)
		return;
	INIT_DELAYED_WORK(&mci->work, edac_mc_workq_function);
	queue_delayed_work(edac_workqueue, &mci->work, msecs_to_jiffies(msec));
}

// A poll that is running is waited for.
static void edac_mc_workq_teardown(mem_ctl_info *mci)
{
	// A zero result means no timer was pending, so the poll may be queued or running and the flush
	// waits for it. The caller must have released mem_ctls_mutex, which the poll takes itself, or
	// the two would wait for each other forever.
	if (!cancel_delayed_work(&mci->work))
		flush_workqueue(edac_workqueue);
}

// Gives the polled controllers a new period in two passes over the list. Without the cancel, an
// old delay would first have to run out: after a change from 60000 to 1000 ms that could take a
// minute.
extern "C" void edac_mc_reset_delay_period(int value)
{
	mem_ctl_info *mci;

	mutex_lock(&mem_ctls_mutex);
	list_for_each_entry(mci, &mc_devices, link)
		if (mci->op_state == OP_RUNNING_POLL)
			(void)cancel_delayed_work(&mci->work);
	mutex_unlock(&mem_ctls_mutex);
	// A poll already queued runs once more and re-arms with the new period.
	// A period given on the command line comes before the queue exists.
	if (edac_workqueue)
		flush_workqueue(edac_workqueue);

	mutex_lock(&mem_ctls_mutex);
	// Work that re-armed itself during the flush is pending again and is left alone, since
	// initialising a pending item would corrupt it.
	list_for_each_entry(mci, &mc_devices, link)
		if (mci->op_state == OP_RUNNING_POLL && !delayed_work_pending(&mci->work))
			edac_mc_workq_setup(mci, (unsigned)value);
	mutex_unlock(&mem_ctls_mutex);
}

// ---- Registration ----

static int add_mc_to_global_list(mem_ctl_info *mci)
{
	list_head *item, *insert_before;
	mem_ctl_info *p;

	// Inserting before the head means appending at the tail, which suits an empty list or the
	// highest number so far.
	insert_before = &mc_devices;
	p = find_mci_by_dev(mci->dev);
	if (unlikely(p))
		goto fail0;
	list_for_each(item, &mc_devices) {
		p = list_entry(item, mem_ctl_info, link);
		if (p->mc_number >= mci->mc_number) {
			if (unlikely(p->mc_number == mci->mc_number))
				goto fail1;
			// With 0 and 4 listed, number 2 goes in before 4, which keeps the list sorted.
			insert_before = item;
			break;
		}
	}
	list_add_tail_rcu(&mci->link, insert_before);
	atomic_inc(&edac_handlers);
	return 0;

fail0:
	printk(KERN_WARNING "EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(p->dev), mci->bus_device_name,
	       p->driver_module, p->controller_name, p->mc_number);
	return 1;
fail1:
	printk(KERN_WARNING "EDAC MC: bug in low-level driver: attempt to assign\n"
			    "    duplicate mc_idx %d in %s()\n",
	       p->mc_number, "add_mc_to_global_list");
	return 1;
}

// Runs after a grace period, when no RCU reader can still be following the link, so resetting it
// disturbs nobody.
static void complete_mc_list_del(rcu_head *head)
{
	mem_ctl_info *mci = container_of(head, mem_ctl_info, rcu);
	INIT_LIST_HEAD(&mci->link);
}

static void del_mc_from_global_list(mem_ctl_info *mci)
{
	atomic_dec(&edac_handlers);
	list_del_rcu(&mci->link);
	call_rcu(&mci->rcu, complete_mc_list_del);
	// Waits until the callback has run. It uses the rcu head inside the controller, which the
	// caller may free or register again after this returns.
	rcu_barrier();
}

// Returns 0 on success and 1, not an errno, on failure. After a failure the controller is off the
// list and still belongs to the caller. Its dev and mc_number must be set beforehand, as both are
// checked for duplicates.
extern "C" int edac_mc_add_mc(mem_ctl_info *mci)
{
	mutex_lock(&mem_ctls_mutex);
	if (add_mc_to_global_list(mci))
		goto fail0;
	mci->reset_time = jiffies;
	if (edac_create_sysfs_mci_device(mci)) {
		printk(KERN_WARNING "EDAC MC%d: failed to create sysfs device\n", mci->mc_number);
		goto fail1;
	}
	if (mci->poll_check) {
		// The state comes before the setup call, which ignores any other state. A poll that fires
		// at once waits for the mutex held here.
		mci->op_state = OP_RUNNING_POLL;
		edac_mc_workq_setup(mci, (unsigned)edac_mc_get_poll_msec());
	} else {
		mci->op_state = OP_RUNNING_INTERRUPT;
	}
	printk(KERN_INFO "EDAC MC%d: Giving out device to '%s' '%s': DEV %s\n", mci->mc_number, mci->driver_module,
	       mci->controller_name, mci->bus_device_name);
	mutex_unlock(&mem_ctls_mutex);
	return 0;

fail1:
	del_mc_from_global_list(mci);
fail0:
	mutex_unlock(&mem_ctls_mutex);
	return 1;
}
EXPORT_SYMBOL_GPL(edac_mc_add_mc);

// Finds the controller by its device, unregisters it and returns it for the caller to free. Null
// means the device has none.
extern "C" mem_ctl_info *edac_mc_del_mc(device *dev)
{
	mem_ctl_info *mci;

	mutex_lock(&mem_ctls_mutex);
	mci = find_mci_by_dev(dev);
	if (!mci) {
		mutex_unlock(&mem_ctls_mutex);
		return nullptr;
	}
	// Saved before it is overwritten, because only a polled controller has an initialised work
	// item to tear down.
	int prev_state = mci->op_state;
	mci->op_state = OP_OFFLINE;
	del_mc_from_global_list(mci);
	mutex_unlock(&mem_ctls_mutex);

	if (prev_state == OP_RUNNING_POLL)
		edac_mc_workq_teardown(mci);
	edac_remove_sysfs_mci_device(mci);
	printk(KERN_INFO "EDAC MC: Removed device %d for %s %s: DEV %s\n", mci->mc_number, mci->driver_module,
	       mci->controller_name, mci->bus_device_name);
	return mci;
}
EXPORT_SYMBOL_GPL(edac_mc_del_mc);

// ---- Reports ----

static void edac_mc_scrub_block(unsigned long page, unsigned long offset, u32 size)
{
	// A page number without a page structure behind it cannot be mapped to an address, so it is
	// skipped.
	if (!pfn_valid(page))
		return;
	pagefault_disable();
	edac_atomic_scrub((char *)page_address(pfn_to_page(page)) + offset, size);
	pagefault_enable();
}

// Returns the first populated row that holds the page, or -1, which the handlers below reject as
// out of range.
extern "C" int edac_mc_find_csrow_by_page(mem_ctl_info *mci, unsigned long page)
{
	csrow_info *csrows = mci->rows;
	int row = -1;

	for (int i = 0; i < mci->row_count; i++) {
		csrow_info *csrow = &csrows[i];
		// An unused row left zeroed spans page 0 to page 0 and would otherwise claim that page.
		if (csrow->row_pages == 0)
			continue;
		// Interleaved rows overlap in range and differ in the masked bits. With mask 1 and rows
		// starting at 0x100 and 0x101, page 0x103 has bit 0 set and belongs to the second. A zero
		// mask leaves the range alone to decide.
		if (csrow->page_first <= page && page <= csrow->page_last &&
		    (page & csrow->interleave_mask) == (csrow->page_first & csrow->interleave_mask)) {
			row = i;
			break;
		}
	}
	if (row == -1)
		printk(KERN_ERR "EDAC MC%d: could not look up page error address %lx\n", mci->mc_number, page);
	return row;
}
EXPORT_SYMBOL_GPL(edac_mc_find_csrow_by_page);

extern "C" void edac_mc_handle_ce(mem_ctl_info *mci, unsigned long page_frame_number, unsigned long offset_in_page,
				  unsigned long syndrome, int row, int channel, const char *msg)
{
	unsigned long remapped_page;

	// The row is checked before the channel because the channel limit is read from that row. A bad
	// index still counts towards the controller's totals through the no-info handler.
	if (row >= mci->row_count || row < 0) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: row out of range (%d >= %d)\n", mci->mc_number, row,
		       mci->row_count);
		edac_mc_handle_ce_no_info(mci, "INTERNAL ERROR");
		return;
	}
	if (channel >= (int)mci->rows[row].channel_count || channel < 0) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: channel out of range (%d >= %d)\n", mci->mc_number,
		       channel, mci->rows[row].channel_count);
		edac_mc_handle_ce_no_info(mci, "INTERNAL ERROR");
		return;
	}
	if (edac_mc_get_log_ce())
		printk(KERN_WARNING "EDAC MC%d: CE page 0x%lx, offset 0x%lx, grain %d, syndrome 0x%lx, row %d, "
				    "channel %d, label \"%s\": %s\n",
		       mci->mc_number, page_frame_number, offset_in_page, mci->rows[row].grain, syndrome, row,
		       channel, mci->rows[row].channels[channel].label, msg);
	mci->ce_count++;
	mci->rows[row].ce_count++;
	mci->rows[row].channels[channel].ce_count++;

	if (mci->scrub_kind & (SCRUB_SW_PROG | SCRUB_SW_SRC)) {
		// page_remap, where the driver supplies one, translates the reported page into the one to
		// scrub. The row's grain is the number of bytes scrubbed.
		remapped_page = mci->page_remap ? mci->page_remap(mci, page_frame_number) : page_frame_number;
		edac_mc_scrub_block(remapped_page, offset_in_page, mci->rows[row].grain);
	}
}
EXPORT_SYMBOL_GPL(edac_mc_handle_ce);

// ce_noinfo_count is a part of ce_count: of five errors with two unplaced, ce_count shows 5,
// ce_noinfo_count 2, and the rows add up to 3.
extern "C" void edac_mc_handle_ce_no_info(mem_ctl_info *mci, const char *msg)
{
	if (edac_mc_get_log_ce())
		printk(KERN_WARNING "EDAC MC%d: CE - no information available: %s\n", mci->mc_number, msg);
	mci->ce_noinfo_count++;
	mci->ce_count++;
}
EXPORT_SYMBOL_GPL(edac_mc_handle_ce_no_info);

#define LABELS_LEN (EDAC_MC_LABEL_LEN * EDAC_MAX_LABELS)

// Names every channel of the row, joined by colons as in "A:B", as far as the buffer allows. With
// the panic option set it logs first and never reaches the counters.
extern "C" void edac_mc_handle_ue(mem_ctl_info *mci, unsigned long page_frame_number, unsigned long offset_in_page,
				  int row, const char *msg)
{
	char labels[LABELS_LEN + 1];
	char *pos = labels;
	int len, chars;

	if (row >= mci->row_count || row < 0) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: row out of range (%d >= %d)\n", mci->mc_number, row,
		       mci->row_count);
		edac_mc_handle_ue_no_info(mci, "INTERNAL ERROR");
		return;
	}
	labels[0] = '\0';
	len = LABELS_LEN;
	if (mci->rows[row].channel_count) {
		chars = snprintf(pos, (size_t)len + 1, "%s", mci->rows[row].channels[0].label);
		len -= chars;
		pos += chars;
		for (u32 chan = 1; chan < mci->rows[row].channel_count && len > 0; chan++) {
			chars = snprintf(pos, (size_t)len + 1, ":%s", mci->rows[row].channels[chan].label);
			// snprintf returns the length it wanted, not what it wrote. With 3 bytes left and a
			// 5-byte piece, chars becomes 3, len reaches 0 and the loop ends with pos on the
			// terminator.
			if (chars > len)
				chars = len;
			len -= chars;
			pos += chars;
		}
	}
	if (edac_mc_get_log_ue())
		printk(KERN_EMERG "EDAC MC%d: UE page 0x%lx, offset 0x%lx, grain %d, row %d, labels \"%s\": %s\n",
		       mci->mc_number, page_frame_number, offset_in_page, mci->rows[row].grain, row, labels, msg);
	if (edac_mc_get_panic_on_ue())
		panic("EDAC MC%d: UE page 0x%lx, offset 0x%lx, grain %d, row %d, labels \"%s\": %s\n", mci->mc_number,
		      page_frame_number, offset_in_page, mci->rows[row].grain, row, labels, msg);
	mci->ue_count++;
	mci->rows[row].ue_count++;
}
EXPORT_SYMBOL_GPL(edac_mc_handle_ue);

extern "C" void edac_mc_handle_ue_no_info(mem_ctl_info *mci, const char *msg)
{
	// panic does not return, so with the option set neither the log line nor the counters are
	// reached.
	if (edac_mc_get_panic_on_ue())
		panic("EDAC MC%d: Uncorrected Error", mci->mc_number);
	if (edac_mc_get_log_ue())
		printk(KERN_WARNING "EDAC MC%d: UE - no information available: %s\n", mci->mc_number, msg);
	mci->ue_noinfo_count++;
	mci->ue_count++;
}
EXPORT_SYMBOL_GPL(edac_mc_handle_ue_no_info);

// Reports an uncorrected error tied to a pair of channels, labelled as in "A-B". The indexes are
// unsigned, so a -1 passed in becomes 4294967295 and fails the upper bound. Counting comes before
// the possible panic.
extern "C" void edac_mc_handle_fbd_ue(mem_ctl_info *mci, unsigned int csrow, unsigned int channela,
				      unsigned int channelb, char *msg)
{
	char labels[LABELS_LEN + 1];

	if (csrow >= (unsigned)mci->row_count) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: row out of range (%d >= %d)\n", mci->mc_number, csrow,
		       mci->row_count);
		edac_mc_handle_ue_no_info(mci, "INTERNAL ERROR");
		return;
	}
	if (channela >= mci->rows[csrow].channel_count) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: channel-a out of range (%d >= %d)\n", mci->mc_number,
		       channela, mci->rows[csrow].channel_count);
		edac_mc_handle_ue_no_info(mci, "INTERNAL ERROR");
		return;
	}
	if (channelb >= mci->rows[csrow].channel_count) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: channel-b out of range (%d >= %d)\n", mci->mc_number,
		       channelb, mci->rows[csrow].channel_count);
		edac_mc_handle_ue_no_info(mci, "INTERNAL ERROR");
		return;
	}
	mci->ue_count++;
	mci->rows[csrow].ue_count++;
	snprintf(labels, sizeof(labels), "%s-%s", mci->rows[csrow].channels[channela].label,
		 mci->rows[csrow].channels[channelb].label);
	if (edac_mc_get_log_ue())
		printk(KERN_EMERG "EDAC MC%d: UE row %d, channel-a= %d channel-b= %d labels \"%s\": %s\n",
		       mci->mc_number, csrow, channela, channelb, labels, msg);
	if (edac_mc_get_panic_on_ue())
		panic("UE row %d, channel-a= %d channel-b= %d labels \"%s\": %s\n", csrow, channela, channelb, labels,
		      msg);
}
EXPORT_SYMBOL(edac_mc_handle_fbd_ue);

// Counts at the same three levels as edac_mc_handle_ce, but gets no page address and so scrubs
// nothing.
extern "C" void edac_mc_handle_fbd_ce(mem_ctl_info *mci, unsigned int csrow, unsigned int channel, char *msg)
{
	if (csrow >= (unsigned)mci->row_count) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: row out of range (%d >= %d)\n", mci->mc_number, csrow,
		       mci->row_count);
		edac_mc_handle_ce_no_info(mci, "INTERNAL ERROR");
		return;
	}
	if (channel >= mci->rows[csrow].channel_count) {
		printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: channel out of range (%d >= %d)\n", mci->mc_number,
		       channel, mci->rows[csrow].channel_count);
		edac_mc_handle_ce_no_info(mci, "INTERNAL ERROR");
		return;
	}
	if (edac_mc_get_log_ce())
		printk(KERN_WARNING "EDAC MC%d: CE row %d, channel %d, label \"%s\": %s\n", mci->mc_number, csrow,
		       channel, mci->rows[csrow].channels[channel].label, msg);
	mci->ce_count++;
	mci->rows[csrow].ce_count++;
	mci->rows[csrow].channels[channel].ce_count++;
}
EXPORT_SYMBOL(edac_mc_handle_fbd_ce);
