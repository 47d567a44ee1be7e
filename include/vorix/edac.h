#pragma once
// Memory error detection and correction (drivers/edac/): chipset drivers
// register memory controllers whose correctable and uncorrectable errors
// are counted and logged; controllers without an interrupt are polled.
// The NMI handler hands memory parity errors to the next poll.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/completion.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct device;
struct module;
struct sysdev_class;

// Controller states.
#define OP_ALLOC 0x100
#define OP_RUNNING_POLL 0x201
#define OP_RUNNING_INTERRUPT 0x202
#define OP_RUNNING_POLL_INTR 0x203
#define OP_OFFLINE 0x300

// edac_op_state.
#define EDAC_OPSTATE_INVAL -1
#define EDAC_OPSTATE_POLL 0
#define EDAC_OPSTATE_NMI 1
#define EDAC_OPSTATE_INT 2

#define EDAC_MC_LABEL_LEN 31
#define EDAC_DEVICE_NAME_LEN 31
#define EDAC_MAX_LABELS 4
#define EDAC_MC_MAX_CHANNELS 6

// The scrub kinds a controller may use in software.
#define SCRUB_SW_PROG 1
#define SCRUB_SW_SRC 2

struct mem_ctl_info;
struct csrow_info;

struct channel_info {
	int channel_index;
	u32 ce_count;
	char label[EDAC_MC_LABEL_LEN + 1];
	csrow_info *csrow;
};

struct csrow_info {
	unsigned long page_first;
	unsigned long page_last;
	unsigned long interleave_mask;
	u32 row_pages;
	u32 grain;
	int row_index;
	int dev_type;
	u32 ue_count;
	u32 ce_count;
	int mem_type;
	int edac_mode;
	mem_ctl_info *mci;
	kobject kobj;
	u32 channel_count;
	channel_info *channels;
};

// A driver file of a controller, or a group of them (a subdirectory).
struct mcidev_sysfs_group;
struct mcidev_sysfs_attribute {
	attribute attr;
	const mcidev_sysfs_group *grp;
	ssize_t (*show)(mem_ctl_info *, char *);
	ssize_t (*store)(mem_ctl_info *, const char *, size_t);
};
struct mcidev_sysfs_group {
	const char *name;
	const mcidev_sysfs_attribute *mcidev_attr;
};

struct mem_ctl_info {
	list_head link;
	module *owner;
	unsigned long memtype_mask;
	unsigned long ctl_mode_mask;
	unsigned long mode_mask;
	unsigned long scrub_mask;
	int scrub_kind;
	int (*write_scrub_rate)(mem_ctl_info *mci, u32 *bw);
	int (*read_scrub_rate)(mem_ctl_info *mci, u32 *bw);
	void (*poll_check)(mem_ctl_info *mci);
	unsigned long (*page_remap)(mem_ctl_info *mci, unsigned long page);
	int mc_number;
	int row_count;
	csrow_info *rows;
	device *dev;
	const char *driver_module;
	const char *driver_version;
	const char *controller_name;
	const char *bus_device_name;
	char short_name[8];
	void *private_area;
	u32 ue_noinfo_count;
	u32 ce_noinfo_count;
	u32 ue_count;
	u32 ce_count;
	unsigned long reset_time;
	rcu_head rcu;
	completion complete;
	kobject mc_kobj;
	list_head group_list;
	const mcidev_sysfs_attribute *driver_attrs;
	delayed_work work;
	int op_state;
};

__BEGIN_C
extern int edac_op_state;
extern atomic_t edac_handlers;
extern int edac_err_assert;

// Non-zero when the NMI handler should leave memory errors to the poller.
int edac_handler_set(void);
// Reports an error from atomic context (an NMI).
void edac_atomic_assert_error(void);
const char *edac_op_state_to_string(int opstate);
sysdev_class *edac_get_edac_class(void);
void *edac_align_ptr(void *ptr, unsigned size);

mem_ctl_info *edac_mc_alloc(unsigned sz_pvt, unsigned nr_csrows, unsigned nr_chans, int edac_index);
void edac_mc_free(mem_ctl_info *mci);
// 0 on success, 1 on failure.
[[nodiscard]] int edac_mc_add_mc(mem_ctl_info *mci);
mem_ctl_info *edac_mc_del_mc(device *dev);
mem_ctl_info *edac_mc_find(int idx);
int edac_mc_find_csrow_by_page(mem_ctl_info *mci, unsigned long page);
// Any context, including interrupts: no locks.
void edac_mc_handle_ce(mem_ctl_info *mci, unsigned long page_frame_number, unsigned long offset_in_page,
		       unsigned long syndrome, int row, int channel, const char *msg);
void edac_mc_handle_ce_no_info(mem_ctl_info *mci, const char *msg);
void edac_mc_handle_ue(mem_ctl_info *mci, unsigned long page_frame_number, unsigned long offset_in_page, int row,
		       const char *msg);
void edac_mc_handle_ue_no_info(mem_ctl_info *mci, const char *msg);
void edac_mc_handle_fbd_ue(mem_ctl_info *mci, unsigned int csrow, unsigned int channela, unsigned int channelb,
			   char *msg);
void edac_mc_handle_fbd_ce(mem_ctl_info *mci, unsigned int csrow, unsigned int channel, char *msg);
void edac_mc_reset_delay_period(int value);

int edac_mc_get_log_ue(void);
int edac_mc_get_log_ce(void);
int edac_mc_get_panic_on_ue(void);
int edac_mc_get_poll_msec(void);
__END_C
