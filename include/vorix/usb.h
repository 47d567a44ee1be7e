#pragma once
// The USB core's objects: devices, their configurations, interfaces and
// endpoints as held in memory, URBs and anchors, and interface drivers.
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/usb/ch9.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct usb_bus;
struct usb_device;

// What a suspend or resume is for; the events are those of a PCI function's.
struct pm_message {
	int event;
};
typedef pm_message pm_message_t;
#ifndef PM_EVENT_ON
#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE 0x0008
#endif
#define PM_EVENT_RESUME 0x0010
#define PM_EVENT_THAW 0x0020
#define PM_EVENT_RESTORE 0x0040
#define PM_EVENT_REMOTE 0x0200
#define PM_EVENT_AUTO 0x0400
struct ep_device;
struct usb_driver;
struct urb;
struct dentry;
struct notifier_block;

#define USB_MAXCONFIG 8
#define USB_MAXINTERFACES 32
#define USB_MAXIADS 16
#define USB_MAXALTSETTING 128
#define USB_MAXENDPOINTS 30
#define USB_MAXCHILDREN 31

// The shared major of interface drivers' minors, and that of device nodes.
#define USB_MAJOR 180
#define USB_DEVICE_MAJOR 189

#define USB_CTRL_GET_TIMEOUT 5000
#define USB_CTRL_SET_TIMEOUT 5000

struct usb_host_ss_ep_comp {
	usb_ss_ep_comp_descriptor desc;
	unsigned char *extra;		/* into the raw configuration */
	int extralen;
};

struct usb_host_endpoint {
	usb_endpoint_descriptor desc;
	list_head urb_list;		/* under the framework's URB list lock */
	void *hcpriv;
	ep_device *ep_dev;		/* its sysfs pseudo-device, or null */
	usb_host_ss_ep_comp *ss_ep_comp;	/* SuperSpeed devices only */
	unsigned char *extra;
	int extralen;
	int enabled;
};

struct usb_host_interface {
	usb_interface_descriptor desc;
	usb_host_endpoint *endpoint;
	char *string;
	unsigned char *extra;
	int extralen;
};

struct usb_interface_cache {
	unsigned int num_altsetting;
	kref ref;
	usb_host_interface altsetting[];
};

struct usb_interface;

struct usb_host_config {
	usb_config_descriptor desc;
	char *string;
	usb_interface_assoc_descriptor *intf_assoc[USB_MAXIADS];
	usb_interface *interface[USB_MAXINTERFACES];
	usb_interface_cache *intf_cache[USB_MAXINTERFACES];
	unsigned char *extra;
	int extralen;
};

enum usb_interface_condition {
	USB_INTERFACE_UNBOUND = 0,
	USB_INTERFACE_BINDING,
	USB_INTERFACE_BOUND,
	USB_INTERFACE_UNBINDING,
};

struct usb_interface {
	usb_host_interface *altsetting;
	usb_host_interface *cur_altsetting;
	unsigned int num_altsetting;
	usb_interface_assoc_descriptor *intf_assoc;
	int minor;
	usb_interface_condition condition;
	unsigned int is_active : 1;
	unsigned int sysfs_files_created : 1;
	unsigned int unregistering : 1;
	unsigned int needs_binding : 1;
	unsigned int ep_devs_created : 1;
	unsigned int needs_remote_wakeup : 1;
	unsigned int needs_altsetting0 : 1;
	unsigned int reset_running : 1;
	device dev;
	work_item reset_ws;		/* the queued reset, __usb_queue_reset_device */
	device *usb_dev;
	atomic_t pm_usage_cnt;
	usb_interface_cache *cache;	/* the reference this interface holds */
};
#define to_usb_interface(d) container_of(d, usb_interface, dev)

// usbfs's open files and the devices' removal, which closes them.
__BEGIN_C
extern struct mutex usbfs_mutex;
// Every device's state and the hubs' children slots: a disconnect marks a
// whole subtree gone at once.
extern spinlock_t device_state_lock;
__END_C

struct usb_device {
	// Set by enumeration (and a reset, which re-runs it with the port held)
	// before the device is registered; read freely afterwards.
	int devnum;
	char devpath[16];
	u32 route;
	// Written under device_state_lock (usb_set_device_state, so that a
	// disconnect reaches every child); unlocked readers go through
	// usb_state_hint.
	usb_device_state state __guarded_by(device_state_lock);
	usb_device_speed speed;
	struct usb_tt *tt;		/* the transaction translator serving it, or null */
	int ttport;
	unsigned int toggle[2];		/* under the controller driver's lock */
	usb_device *parent;
	usb_bus *bus;
	usb_host_endpoint ep0;
	device dev;
	// Changed under the device lock (enumeration, configuration and
	// interface changes); the URB path reads the endpoint tables without
	// it, the endpoints' enabled bit and the disable flush covering it.
	usb_device_descriptor descriptor;
	usb_host_config *config;
	usb_host_config *actconfig;
	usb_host_endpoint *ep_in[16];
	usb_host_endpoint *ep_out[16];
	char **rawdescriptors;
	// Set once by enumeration before the device is registered.
	unsigned short bus_mA;
	u8 portnum;
	u8 level;
	// One byte each: the flags are written under different locks (the
	// device lock, pm_mutex, none at enumeration), and bits sharing a word
	// would make each write a read-modify-write of the others.
	bool can_submit;		/* written under pm_mutex; read by the submit path as a hint */
	bool have_langid;		/* with string_langid: see usb_string */
	bool authorized;		/* the device lock */
	bool persist_enabled __guarded_by(dev.mutex);
	bool reset_resume;		/* pm_mutex, or the hub thread with the device locked */
	bool skip_sys_resume;		/* the system sleep path, one device at a time */
	bool do_remote_wakeup;		/* pm_mutex, or the system sleep path before it takes it */
	bool auto_pm __guarded_by(pm_mutex);
	bool autoresume_disabled __guarded_by(pm_mutex);
	bool discon_suspended __guarded_by(pm_mutex);
	struct mutex pm_mutex;			/* serialises suspend and resume */
	unsigned long last_busy __guarded_by(pm_mutex);
	int string_langid;
	// Read at enumeration before the device is registered; only a
	// (de)authorization replaces them, under the device lock and with the
	// interfaces unbound, so a bound driver reads them freely.
	char *product;
	char *manufacturer;
	char *serial;
	// The hub driver's: set at its probe; the slots change under
	// device_state_lock with the hub's device lock held.
	int maxchild;
	usb_device *children[USB_MAXCHILDREN];
	u32 quirks;			/* set once at enumeration */
	atomic_t urbnum;
	unsigned long connect_time;	/* set once at enumeration */
	list_head filelist __guarded_by(usbfs_mutex);	/* usbfs's open files */
	dentry *usbfs_dentry;		/* the device's file in usbfs */
};
#define to_usb_device(d) container_of(d, usb_device, dev)
// The state without device_state_lock, for checks that a stale value
// does not break: with the device lock or pm_mutex held only a disconnect
// changes it, to NOTATTACHED, which sticks; without them a configuration
// change races the submit path, which the endpoints' enabled bit covers.
// Either way a stale read costs one request that fails.
static inline usb_device_state usb_state_hint(const usb_device *udev) __no_lock_analysis
{
	return READ_ONCE(udev->state);
}
// The first state, set by the allocation before the device is seen.
static inline void usb_state_init_unshared(usb_device *udev, usb_device_state s) __no_lock_analysis
{
	udev->state = s;
}
// One byte the sysfs file sets under the device lock: a reader racing it
// acts on the setting of a moment before.
static inline bool usb_persist_hint(const usb_device *udev) __no_lock_analysis
{
	return READ_ONCE(udev->persist_enabled);
}
// Enumeration's default, before the device is registered and seen.
static inline void usb_persist_init_unshared(usb_device *udev) __no_lock_analysis { udev->persist_enabled = true; }

// A high-speed hub's transaction translator for full- and low-speed devices.
struct usb_tt {
	usb_device *hub;		/* null: the hub has none */
	int multi;			/* one per port */
	unsigned int think_time;	/* ns */
	spinlock_t lock;
	list_head clear_list __guarded_by(lock);	/* pending CLEAR_TT_BUFFER requests */
	work_item clear_work;
};

// The device lock: parent before child.
#define usb_lock_device(udev) mutex_lock(&(udev)->dev.mutex)
#define usb_unlock_device(udev) mutex_unlock(&(udev)->dev.mutex)
#define usb_trylock_device(udev) mutex_trylock(&(udev)->dev.mutex)

// An endpoint as sysfs shows it, "ep_%02x" after its address.
struct ep_device {
	usb_endpoint_descriptor *desc;
	usb_device *udev;
	device dev;
};

// Devices that need special handling, in the quirks field.
#define USB_QUIRK_STRING_FETCH_255 0x00000001
#define USB_QUIRK_RESET_RESUME 0x00000002
#define USB_QUIRK_NO_SET_INTF 0x00000004
#define USB_QUIRK_CONFIG_INTF_STRINGS 0x00000008
#define USB_QUIRK_DELAY_INIT 0x00000040

static inline usb_device *interface_to_usbdev(usb_interface *intf)
{
	return to_usb_device(intf->dev.parent);
}

// An interface driver's character device on a minor of USB_MAJOR.
struct file_operations;
struct usb_class_driver {
	const char *name;		/* with one %d: the minor less minor_base */
	char *(*devnode)(device *dev, umode_t *mode);
	const file_operations *fops;
	int minor_base;
};

// ---- Pipes ----
#define PIPE_ISOCHRONOUS 0u
#define PIPE_INTERRUPT 1u
#define PIPE_CONTROL 2u
#define PIPE_BULK 3u
#define usb_pipein(p) ((p) & USB_DIR_IN)
#define usb_pipeout(p) (!usb_pipein(p))
#define usb_pipedevice(p) (((p) >> 8) & 0x7f)
#define usb_pipeendpoint(p) (((p) >> 15) & 0xf)
#define usb_pipetype(p) (((p) >> 30) & 3)
#define usb_pipecontrol(p) (usb_pipetype(p) == PIPE_CONTROL)
#define usb_pipebulk(p) (usb_pipetype(p) == PIPE_BULK)
#define usb_pipeint(p) (usb_pipetype(p) == PIPE_INTERRUPT)
#define usb_pipeisoc(p) (usb_pipetype(p) == PIPE_ISOCHRONOUS)

static inline unsigned int __create_pipe(const usb_device *dev, unsigned int endpoint)
{
	return ((unsigned int)dev->devnum << 8) | (endpoint << 15);
}
#define usb_sndctrlpipe(d, e) ((PIPE_CONTROL << 30) | __create_pipe(d, e))
#define usb_rcvctrlpipe(d, e) ((PIPE_CONTROL << 30) | __create_pipe(d, e) | USB_DIR_IN)
#define usb_sndbulkpipe(d, e) ((PIPE_BULK << 30) | __create_pipe(d, e))
#define usb_rcvbulkpipe(d, e) ((PIPE_BULK << 30) | __create_pipe(d, e) | USB_DIR_IN)
#define usb_sndintpipe(d, e) ((PIPE_INTERRUPT << 30) | __create_pipe(d, e))
#define usb_rcvintpipe(d, e) ((PIPE_INTERRUPT << 30) | __create_pipe(d, e) | USB_DIR_IN)

static inline u16 usb_maxpacket(usb_device *udev, unsigned int pipe, int is_out)
{
	unsigned int epnum = usb_pipeendpoint(pipe);
	usb_host_endpoint *ep = is_out ? udev->ep_out[epnum] : udev->ep_in[epnum];
	return ep ? ep->desc.wMaxPacketSize : 0;
}

// Data toggles, one bit per endpoint and direction.
#define usb_gettoggle(dev, ep, out) (((dev)->toggle[out] >> (ep)) & 1)
#define usb_settoggle(dev, ep, out, bit) \
	((dev)->toggle[out] = ((dev)->toggle[out] & ~(1u << (ep))) | ((unsigned int)(bit) << (ep)))

// ---- URBs ----
#define URB_SHORT_NOT_OK 0x0001
#define URB_ISO_ASAP 0x0002
#define URB_NO_TRANSFER_DMA_MAP 0x0004
#define URB_NO_SETUP_DMA_MAP 0x0008
#define URB_NO_FSBR 0x0020
#define URB_ZERO_PACKET 0x0040
#define URB_NO_INTERRUPT 0x0080
#define URB_FREE_BUFFER 0x0100
#define URB_DIR_IN 0x0200

struct usb_anchor {
	list_head urb_list __guarded_by(lock);
	wait_queue_head_t wait;
	spinlock_t lock;
	unsigned int poisoned : 1;
};

struct usb_iso_packet_descriptor {
	unsigned int offset;
	unsigned int length;
	unsigned int actual_length;
	int status;
};

typedef void (*usb_complete_t)(urb *u);

struct urb {
	struct kref kref;
	void *hcpriv;
	atomic_t use_count;
	atomic_t reject;
	int unlinked;
	list_head urb_list;
	list_head anchor_list;
	usb_anchor *anchor;
	usb_device *dev;
	usb_host_endpoint *ep;
	unsigned int pipe;
	int status;
	unsigned int transfer_flags;
	void *transfer_buffer;
	dma_addr_t transfer_dma;
	u32 transfer_buffer_length;
	u32 actual_length;
	unsigned char *setup_packet;
	dma_addr_t setup_dma;
	int start_frame;
	int number_of_packets;
	int interval;
	int error_count;
	void *context;
	usb_complete_t complete;
	usb_iso_packet_descriptor iso_frame_desc[];
};

static inline void usb_fill_control_urb(urb *u, usb_device *dev, unsigned int pipe, unsigned char *setup,
					void *buf, int len, usb_complete_t fn, void *ctx)
{
	u->dev = dev;
	u->pipe = pipe;
	u->setup_packet = setup;
	u->transfer_buffer = buf;
	u->transfer_buffer_length = (u32)len;
	u->complete = fn;
	u->context = ctx;
}
static inline void usb_fill_bulk_urb(urb *u, usb_device *dev, unsigned int pipe, void *buf, int len,
				     usb_complete_t fn, void *ctx)
{
	u->dev = dev;
	u->pipe = pipe;
	u->transfer_buffer = buf;
	u->transfer_buffer_length = (u32)len;
	u->complete = fn;
	u->context = ctx;
}
static inline void usb_fill_int_urb(urb *u, usb_device *dev, unsigned int pipe, void *buf, int len,
				    usb_complete_t fn, void *ctx, int interval)
{
	usb_fill_bulk_urb(u, dev, pipe, buf, len, fn, ctx);
	u->interval = interval;
}

// ---- Drivers ----
#define USB_DEVICE_ID_MATCH_VENDOR 0x0001
#define USB_DEVICE_ID_MATCH_PRODUCT 0x0002
#define USB_DEVICE_ID_MATCH_DEV_LO 0x0004
#define USB_DEVICE_ID_MATCH_DEV_HI 0x0008
#define USB_DEVICE_ID_MATCH_DEV_CLASS 0x0010
#define USB_DEVICE_ID_MATCH_DEV_SUBCLASS 0x0020
#define USB_DEVICE_ID_MATCH_DEV_PROTOCOL 0x0040
#define USB_DEVICE_ID_MATCH_INT_CLASS 0x0080
#define USB_DEVICE_ID_MATCH_INT_SUBCLASS 0x0100
#define USB_DEVICE_ID_MATCH_INT_PROTOCOL 0x0200
#define USB_DEVICE_ID_MATCH_DEVICE (USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT)

struct usb_device_id {
	u16 match_flags;
	u16 idVendor;
	u16 idProduct;
	u16 bcdDevice_lo;
	u16 bcdDevice_hi;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bInterfaceClass;
	u8 bInterfaceSubClass;
	u8 bInterfaceProtocol;
	unsigned long driver_info;
};

#define USB_INTERFACE_INFO(cl, sc, pr)                                                              \
	.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS |          \
		       USB_DEVICE_ID_MATCH_INT_PROTOCOL,                                          \
	.bInterfaceClass = (cl), .bInterfaceSubClass = (sc), .bInterfaceProtocol = (pr)

// Ids added at run time through a driver's "new_id".
struct usb_dynids {
	spinlock_t lock;
	list_head list __guarded_by(lock);
};

struct usb_dynid {
	list_head node;
	usb_device_id id;
};

struct usb_driver {
	const char *name;
	int (*probe)(usb_interface *intf, const usb_device_id *id);
	void (*disconnect)(usb_interface *intf);
	int (*ioctl)(usb_interface *intf, unsigned int code, void *buf);
	int (*suspend)(usb_interface *intf, struct pm_message message);
	int (*resume)(usb_interface *intf);
	int (*reset_resume)(usb_interface *intf);
	int (*pre_reset)(usb_interface *intf);
	int (*post_reset)(usb_interface *intf);
	const usb_device_id *id_table;
	device_driver driver;		/* its bus is usb_bus_type */
	usb_dynids dynids;
	unsigned int no_dynamic_id : 1;
	unsigned int supports_autosuspend : 1;
	unsigned int soft_unbind : 1;
};
#define to_usb_driver(d) container_of(d, usb_driver, driver)


struct usb_device_driver {
	const char *name;
	int (*probe)(usb_device *udev);
	void (*disconnect)(usb_device *udev);
	int (*suspend)(usb_device *udev, pm_message_t message);
	int (*resume)(usb_device *udev, pm_message_t message);
	device_driver driver;
	unsigned int supports_autosuspend : 1;
};
#define to_usb_device_driver(d) container_of(d, usb_device_driver, driver)

static inline void *usb_get_intfdata(usb_interface *intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(usb_interface *intf, void *data) { dev_set_drvdata(&intf->dev, data); }

__BEGIN_C
extern bus_type usb_bus_type;
extern const device_type usb_device_type;
extern const device_type usb_if_device_type;
extern const char usbcore_name[];

usb_device *usb_alloc_dev(usb_device *parent, usb_bus *bus, unsigned int port1);
usb_device *usb_get_dev(usb_device *udev);
void usb_put_dev(usb_device *udev);
usb_interface *usb_get_intf(usb_interface *intf);
void usb_put_intf(usb_interface *intf);
void usb_set_device_state(usb_device *udev, usb_device_state new_state);
usb_interface *usb_ifnum_to_if(const usb_device *udev, unsigned int ifnum);
usb_host_interface *usb_altnum_to_altsetting(const usb_interface *intf, unsigned int altnum);
int __usb_get_extra_descriptor(char *buffer, unsigned int size, unsigned char type, void **ptr);
int usb_disabled(void);
usb_interface *usb_find_interface(usb_driver *drv, int minor);
usb_device *usb_find_device(u16 vendor_id, u16 product_id);
int usb_lock_device_for_reset(usb_device *udev, const usb_interface *iface) __try_acquires(0, &udev->dev.mutex);
int usb_get_current_frame_number(usb_device *dev);
struct sg_entry;
void *usb_buffer_alloc(usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma);
void usb_buffer_free(usb_device *dev, size_t size, void *addr, dma_addr_t dma);
int usb_buffer_map_sg(const usb_device *dev, int is_in, sg_entry *sg, int nents);
void usb_buffer_unmap_sg(const usb_device *dev, int is_in, sg_entry *sg, int n_hw_ents);

// Configuration cache.
[[nodiscard]] int usb_get_configuration(usb_device *udev);
void usb_destroy_configuration(usb_device *udev);
void usb_release_interface_cache(kref *ref);

// URBs.
urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags);
void usb_init_urb(urb *u);
void usb_free_urb(urb *u);
urb *usb_get_urb(urb *u);
[[nodiscard]] int usb_submit_urb(urb *u, gfp_t mem_flags);
int usb_unlink_urb(urb *u);
void usb_kill_urb(urb *u);
void usb_poison_urb(urb *u);
void usb_unpoison_urb(urb *u);
void init_usb_anchor(usb_anchor *anchor);
void usb_anchor_urb(urb *u, usb_anchor *anchor);
void usb_unanchor_urb(urb *u);
void usb_kill_anchored_urbs(usb_anchor *anchor);
urb *usb_get_from_anchor(usb_anchor *anchor);
int usb_anchor_empty(usb_anchor *anchor);
void usb_scuttle_anchored_urbs(usb_anchor *anchor);
void usb_unlink_anchored_urbs(usb_anchor *anchor);
void usb_poison_anchored_urbs(usb_anchor *anchor);
void usb_unpoison_anchored_urbs(usb_anchor *anchor);
int usb_wait_anchor_empty_timeout(usb_anchor *anchor, unsigned int timeout);
// The interval normalised for the device's speed, or -EINVAL.
int usb_normalize_interval(usb_device_speed speed, int type, int interval);

// A bulk or interrupt transfer over a scatter list, one URB per entry.
struct sg_entry;
struct usb_sg_request {
	int status __guarded_by(lock);	/* 0, the first error, or -ECONNRESET after a cancel */
	size_t bytes __guarded_by(lock);
	spinlock_t lock;
	// Set by usb_sg_init before any URB goes out; the completions and a
	// cancel read them while a count they hold keeps the request alive.
	usb_device *dev;
	int pipe;
	sg_entry *sg;
	int nents;
	int entries;
	urb **urbs;
	int count __guarded_by(lock);	/* URBs not yet finished, and a cancel walking them */
	completion complete;
};

// The outcome once usb_sg_wait has returned: every URB has finished, so
// nothing changes it any more.
static inline int usb_sg_status(const usb_sg_request *io) __no_lock_analysis { return io->status; }
static inline size_t usb_sg_bytes(const usb_sg_request *io) __no_lock_analysis { return io->bytes; }

// Synchronous requests (process context; timeouts in ms).
int usb_control_msg(usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
		    void *data, u16 size, int timeout);
int usb_bulk_msg(usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length, int timeout);
[[nodiscard]] int usb_sg_init(usb_sg_request *io, usb_device *dev, unsigned int pipe, unsigned int period,
			    sg_entry *sg, int nents, size_t length, gfp_t mem_flags);
void usb_sg_wait(usb_sg_request *io);
void usb_sg_cancel(usb_sg_request *io);
int usb_interrupt_msg(usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length, int timeout);
void usb_reset_endpoint(usb_device *dev, unsigned int epaddr);
int usb_reset_configuration(usb_device *dev);
// For drivers that cannot take the device lock: the change runs later.
[[nodiscard]] int usb_driver_set_configuration(usb_device *udev, int config);
void usb_queue_reset_device(usb_interface *iface);
void __usb_queue_reset_device(work_item *ws);
int usb_get_descriptor(usb_device *dev, unsigned char desctype, unsigned char descindex, void *buf, int size);
int usb_get_device_descriptor(usb_device *dev, unsigned int size);
int usb_string(usb_device *dev, int index, char *buf, size_t size);
char *usb_cache_string(usb_device *udev, int index);
int usb_set_configuration(usb_device *dev, int configuration);
int usb_clear_halt(usb_device *dev, int pipe);
int usb_get_status(usb_device *dev, int type, int target, void *data);
void usb_enable_endpoint(usb_device *dev, usb_host_endpoint *ep, bool reset_toggle);
void usb_disable_endpoint(usb_device *dev, unsigned int epaddr, bool reset_hardware);
void usb_disable_device(usb_device *dev, int skip_ep0);
void create_intf_ep_devs(usb_interface *intf);
void usb_enable_interface(usb_device *dev, usb_interface *intf, bool reset_toggles);
void usb_disable_interface(usb_device *dev, usb_interface *intf, bool reset_hardware);
int usb_set_interface(usb_device *dev, int ifnum, int alternate);
void do_unbind_rebind(usb_device *udev, int action);
void usbfs_update_special(void);
void remove_intf_ep_devs(usb_interface *intf);

// Drivers.
[[nodiscard]] int usb_register_driver(usb_driver *drv);
void usb_deregister(usb_driver *drv);
const usb_device_id *usb_match_id(usb_interface *intf, const usb_device_id *id);
const usb_device_id *usb_match_dynamic_id(usb_interface *intf, usb_driver *drv);
[[nodiscard]] int usb_register_device_driver(usb_device_driver *new_udriver);
void usb_deregister_device_driver(usb_device_driver *udriver);
// Callers hold the interface's device lock.
[[nodiscard]] int usb_driver_claim_interface(usb_driver *driver, usb_interface *iface, void *priv);
void usb_driver_release_interface(usb_driver *driver, usb_interface *iface);
void usb_forced_unbind_intf(usb_interface *intf);
void usb_rebind_intf(usb_interface *intf);
// System sleep of a device and its interfaces.
int usb_suspend(device *dev, pm_message_t msg);
int usb_resume(device *dev, pm_message_t msg);
int usb_external_suspend_device(usb_device *udev, pm_message_t msg);
int usb_external_resume_device(usb_device *udev, pm_message_t msg);
ssize_t usb_store_new_id(usb_dynids *dynids, device_driver *driver, const char *buf, size_t count);
int usb_match_one_id(usb_interface *intf, const usb_device_id *id);

// Minors of USB_MAJOR.
[[nodiscard]] int usb_register_dev(usb_interface *intf, const usb_class_driver *class_driver);
void usb_deregister_dev(usb_interface *intf, const usb_class_driver *class_driver);
int usb_major_init(void);
void usb_major_cleanup(void);
struct inode;
struct file;
// The open of every minor of USB_MAJOR: switches to the owner's operations.
int usb_open(inode *ino, file *filp);
extern const file_operations usb_fops;
// The node name of a minor: fmt with n, cut to size - 1, after its last '/'.
void usb_class_node_name(const char *fmt, int n, char *name, size_t size);

// The notifier chain: events with the device or bus as data.
#define USB_DEVICE_ADD 0x0001
#define USB_DEVICE_REMOVE 0x0002
#define USB_BUS_ADD 0x0003
#define USB_BUS_REMOVE 0x0004
struct notifier_block;
void usb_register_notify(notifier_block *nb);
void usb_unregister_notify(notifier_block *nb);
void usb_notify_add_device(usb_device *udev);
void usb_notify_remove_device(usb_device *udev);
void usb_notify_add_bus(usb_bus *ubus);
void usb_notify_remove_bus(usb_bus *ubus);

// Hub ports and bus power.
bool usb_device_is_owned(usb_device *udev);
int usb_port_suspend(usb_device *udev, pm_message_t msg);
int usb_port_resume(usb_device *udev, pm_message_t msg);
int hcd_bus_suspend(usb_device *rhdev, pm_message_t msg);
int hcd_bus_resume(usb_device *rhdev, pm_message_t msg);
void usb_kick_khubd(usb_device *hdev);
void usb_root_hub_lost_power(usb_device *rhdev);
// A controller's split transaction behind a TT failed: clear that TT buffer.
[[nodiscard]] int usb_hub_clear_tt_buffer(urb *u);
int usb_hub_claim_port(usb_device *hdev, unsigned int port1, void *owner);
int usb_hub_release_port(usb_device *hdev, unsigned int port1, void *owner);
void usb_hub_release_all_ports(usb_device *hdev, void *owner);

// Quirks and configuration choice.
void usb_detect_quirks(usb_device *udev);
int usb_choose_configuration(usb_device *udev);
int usb_match_device(const usb_device *dev, const usb_device_id *id);
extern usb_driver usbfs_driver;

// Enumeration.
int usb_enumerate_device(usb_device *udev);
// Both with the device lock held: reset the port and check the device is
// the same one; the driver-aware form tells the interface drivers.
int usb_reset_and_verify_device(usb_device *udev);
int usb_reset_device(usb_device *udev);
[[nodiscard]] int usb_new_device(usb_device *udev);
void usb_disconnect(usb_device **pdev);
int usb_authorize_device(usb_device *udev);
int usb_deauthorize_device(usb_device *udev);

// sysfs files beyond the attribute groups, and the endpoint devices.
[[nodiscard]] int usb_create_sysfs_dev_files(usb_device *udev);
void usb_remove_sysfs_dev_files(usb_device *udev);
int usb_create_sysfs_intf_files(usb_interface *intf);
void usb_remove_sysfs_intf_files(usb_interface *intf);
[[nodiscard]] int usb_create_ep_devs(device *parent, usb_host_endpoint *endpoint, usb_device *udev);
void usb_remove_ep_devs(usb_host_endpoint *endpoint);
// The concatenated device and configuration descriptors from off, at most
// count bytes: the number copied.
ssize_t usb_read_descriptors(const usb_device *udev, char *buf, loff_t off, size_t count);
// The endpoint's "interval" text, "%d%cs\n".
int usb_ep_interval_text(const usb_endpoint_descriptor *desc, usb_device_speed speed, char *buf, size_t size);
__END_C

static inline int usb_register(usb_driver *drv) { return usb_register_driver(drv); }
