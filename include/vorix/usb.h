#pragma once
// The USB core's objects: devices, their configurations, interfaces and
// endpoints as held in memory, URBs and anchors, and interface drivers.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/usb/ch9.h"
#include "vorix/wait.h"

struct usb_bus;
struct usb_device;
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

#define USB_CTRL_GET_TIMEOUT 5000
#define USB_CTRL_SET_TIMEOUT 5000

struct usb_host_endpoint {
	usb_endpoint_descriptor desc;
	list_head urb_list;		/* under the framework's URB list lock */
	void *hcpriv;
	device *ep_dev;
	void *ss_ep_comp;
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
	device dev;
	device *usb_dev;
	atomic_t pm_usage_cnt;
	usb_interface_cache *cache;	/* the reference this interface holds */
};
#define to_usb_interface(d) container_of(d, usb_interface, dev)

struct usb_device {
	int devnum;
	char devpath[16];
	u32 route;
	usb_device_state state;
	usb_device_speed speed;
	void *tt;
	int ttport;
	unsigned int toggle[2];
	usb_device *parent;
	usb_bus *bus;
	usb_host_endpoint ep0;
	device dev;
	usb_device_descriptor descriptor;
	usb_host_config *config;
	usb_host_config *actconfig;
	usb_host_endpoint *ep_in[16];
	usb_host_endpoint *ep_out[16];
	char **rawdescriptors;
	unsigned short bus_mA;
	u8 portnum;
	u8 level;
	unsigned int can_submit : 1;
	unsigned int have_langid : 1;
	unsigned int authorized : 1;
	int string_langid;
	char *product;
	char *manufacturer;
	char *serial;
	int maxchild;
	usb_device *children[USB_MAXCHILDREN];
	u32 quirks;
	atomic_t urbnum;
	unsigned long connect_time;
	list_head filelist;		/* usbfs's open files, under the device lock */
	dentry *usbfs_dentry;		/* the device's file in usbfs */
};
#define to_usb_device(d) container_of(d, usb_device, dev)

static inline usb_device *interface_to_usbdev(usb_interface *intf)
{
	return to_usb_device(intf->dev.parent);
}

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
	list_head urb_list;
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

struct usb_driver {
	const char *name;
	int (*probe)(usb_interface *intf, const usb_device_id *id);
	void (*disconnect)(usb_interface *intf);
	int (*ioctl)(usb_interface *intf, unsigned int code, void *buf);	/* from usbfs */
	const usb_device_id *id_table;
	device_driver driver;		/* its bus is usb_bus_type */
};
#define to_usb_driver(d) container_of(d, usb_driver, driver)

struct usb_device_driver {
	const char *name;
	int (*probe)(usb_device *udev);
	void (*disconnect)(usb_device *udev);
	device_driver driver;
};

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
// The route string and topology path of a device below parent on port1.
void usb_make_path(const usb_device *parent, unsigned int port1, char *devpath, size_t len, u32 *route);

// Configuration cache.
[[nodiscard]] int usb_get_configuration(usb_device *udev);
// Parses one raw configuration: 0 or -EINVAL/-ENOMEM.
[[nodiscard]] int usb_parse_configuration(usb_device *udev, int cfgidx, usb_host_config *config,
					  unsigned char *buffer, int size);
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
// The interval normalised for the device's speed, or -EINVAL.
int usb_normalize_interval(usb_device_speed speed, int type, int interval);

// Synchronous requests (process context; timeouts in ms).
int usb_control_msg(usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
		    void *data, u16 size, int timeout);
int usb_bulk_msg(usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length, int timeout);
int usb_get_descriptor(usb_device *dev, unsigned char desctype, unsigned char descindex, void *buf, int size);
int usb_get_device_descriptor(usb_device *dev, unsigned int size);
int usb_string(usb_device *dev, int index, char *buf, size_t size);
char *usb_cache_string(usb_device *udev, int index);
int usb_set_configuration(usb_device *dev, int configuration);
int usb_clear_halt(usb_device *dev, int pipe);
void usb_enable_endpoint(usb_device *dev, usb_host_endpoint *ep, bool reset_toggle);
void usb_disable_endpoint(usb_device *dev, unsigned int epaddr, bool reset_hardware);
void usb_disable_device(usb_device *dev, int skip_ep0);

// Drivers.
[[nodiscard]] int usb_register_driver(usb_driver *drv);
void usb_deregister(usb_driver *drv);
const usb_device_id *usb_match_id(usb_interface *intf, const usb_device_id *id);
int usb_match_one_id(usb_interface *intf, const usb_device_id *id);

// Binding an interface without a probe (usbfs claims), and letting it go.
[[nodiscard]] int usb_driver_claim_interface(usb_driver *driver, usb_interface *iface, void *priv);
void usb_driver_release_interface(usb_driver *driver, usb_interface *iface);

// The notifier chain: devices and buses coming and going.
#define USB_DEVICE_ADD 0x0001
#define USB_DEVICE_REMOVE 0x0002
#define USB_BUS_ADD 0x0003
#define USB_BUS_REMOVE 0x0004
void usb_register_notify(notifier_block *nb);
void usb_unregister_notify(notifier_block *nb);
void usb_notify_add_device(usb_device *udev);
void usb_notify_remove_device(usb_device *udev);
void usb_notify_add_bus(usb_bus *ubus);
void usb_notify_remove_bus(usb_bus *ubus);

// usbfs: held by the removal notification so that no open finds a device
// that is going.
extern struct mutex usbfs_mutex;
extern usb_driver usbfs_driver;
void usbfs_update_special(void);

// Enumeration.
[[nodiscard]] int usb_new_device(usb_device *udev);
void usb_disconnect(usb_device **pdev);
__END_C

static inline int usb_register(usb_driver *drv) { return usb_register_driver(drv); }
