#pragma once
#include "vorix/workqueue.h"
// The host-controller framework: a bus per controller, the controller
// drivers' operation table, and the root hub the framework emulates.
#include "vorix/bitops.h"
#include "vorix/rwsem.h"
#include "vorix/timer.h"
#include "vorix/usb.h"

struct pci_dev;
struct pci_device_id;
struct hc_driver;
struct dma_pool;

struct usb_devmap {
	unsigned long devicemap[128 / (8 * sizeof(unsigned long))];
};

struct usb_bus {
	device *controller;
	int busnum;
	const char *bus_name;
	u8 uses_dma;
	u8 otg_port;
	unsigned int is_b_host : 1;
	int devnum_next;		/* next address to try, 1..127 */
	usb_devmap devmap;
	usb_device *root_hub;
	list_head bus_list;		/* under usb_bus_list_lock */
	int bandwidth_allocated;
	int bandwidth_int_reqs;
	int bandwidth_isoc_reqs;
	dentry *usbfs_dentry;		/* the bus's directory in usbfs */
	int monitored;			/* the monitor watches this bus (read without a lock) */
	struct mon_bus *mon_bus;
};

// The monitor's hooks, called for monitored buses only.
struct usb_mon_operations {
	void (*urb_submit)(usb_bus *bus, urb *u);
	void (*urb_submit_error)(usb_bus *bus, urb *u, int err);
	void (*urb_complete)(usb_bus *bus, urb *u, int status);
};

// Controller states (the framework's view): bit 0x1 running, 0x4 suspend,
// 0x80 transient. A quiescing controller still runs its schedule.
#define HC_STATE_HALT 0
#define HC_STATE_RUNNING 0x1
#define HC_STATE_SUSPENDED 0x4
#define HC_STATE_RESUMING 0x84
#define HC_STATE_QUIESCING 0x85
#define HC_IS_RUNNING(s) (((s) & HC_STATE_RUNNING) != 0)


struct usb_hcd {
	usb_bus self;
	struct kref kref;
	const char *product_desc;
	char irq_descr[24];
	timer_list rh_timer;		/* polls the root hub's status */
	urb *status_urb;		/* the hub driver's, on the root hub */
	const hc_driver *driver;
	unsigned long flags;
	unsigned int rh_registered : 1;
	unsigned int uses_new_polling : 1;
	unsigned int poll_rh : 1;
	unsigned int poll_pending : 1;
	unsigned int authorized_default : 1;
	unsigned int has_tt : 1;		/* the root hub has an integrated transaction translator */
	int irq;
	void *regs;
	u64 rsrc_start;
	u64 rsrc_len;
	unsigned int power_budget;
	int state;
	work_item wakeup_work;		/* resumes the root hub after a remote wake-up */
#define HCD_BUFFER_POOLS 4
	dma_pool *pool[HCD_BUFFER_POOLS];	/* blocks of 32, 128, 512 and 2048 bytes */
	unsigned long hcd_priv[] __aligned(sizeof(u64));
};
#define HCD_FLAG_HW_ACCESSIBLE 0
#define HCD_FLAG_SAW_IRQ 1

static inline usb_bus *hcd_to_bus(usb_hcd *hcd) { return &hcd->self; }
static inline usb_hcd *bus_to_hcd(usb_bus *bus) { return container_of(bus, usb_hcd, self); }

#define HCD_MEMORY 0x0001
#define HCD_LOCAL_MEM 0x0002
#define HCD_USB11 0x0010
#define HCD_USB2 0x0020
#define HCD_USB3 0x0040
#define HCD_MASK 0x0070

struct hc_driver {
	const char *description;
	const char *product_desc;
	size_t hcd_priv_size;
	int (*irq)(usb_hcd *hcd);
	int flags;
	int (*reset)(usb_hcd *hcd);
	int (*start)(usb_hcd *hcd);
	int (*pci_suspend)(usb_hcd *hcd);
	int (*pci_resume)(usb_hcd *hcd, bool hibernated);
	void (*stop)(usb_hcd *hcd);
	void (*shutdown)(usb_hcd *hcd);
	int (*get_frame_number)(usb_hcd *hcd);
	int (*urb_enqueue)(usb_hcd *hcd, urb *u, gfp_t mem_flags);
	int (*urb_dequeue)(usb_hcd *hcd, urb *u, int status);
	void (*endpoint_disable)(usb_hcd *hcd, usb_host_endpoint *ep);
	void (*endpoint_reset)(usb_hcd *hcd, usb_host_endpoint *ep);
	int (*hub_status_data)(usb_hcd *hcd, char *buf);
	int (*hub_control)(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
	int (*bus_suspend)(usb_hcd *hcd);
	int (*bus_resume)(usb_hcd *hcd);
	int (*start_port_reset)(usb_hcd *hcd, unsigned int port_num);
	void (*relinquish_port)(usb_hcd *hcd, int port);
	int (*port_handed_over)(usb_hcd *hcd, int port);
	// Bandwidth negotiation, for controllers that do it themselves.
	int (*add_endpoint)(usb_hcd *hcd, usb_device *udev, usb_host_endpoint *ep);
	int (*drop_endpoint)(usb_hcd *hcd, usb_device *udev, usb_host_endpoint *ep);
	int (*check_bandwidth)(usb_hcd *hcd, usb_device *udev);
	void (*reset_bandwidth)(usb_hcd *hcd, usb_device *udev);
	void (*clear_tt_buffer_complete)(usb_hcd *hcd, usb_host_endpoint *ep);
	// Told of each hub and its translator, for controllers that keep them.
	int (*update_hub_device)(usb_hcd *hcd, usb_device *hdev, usb_tt *tt, gfp_t mem_flags);
};

// Hub class requests as the root hub's hub_control sees them
// (bRequestType << 8 | bRequest).
#define ClearHubFeature (0x2000 | USB_REQ_CLEAR_FEATURE)
#define ClearPortFeature (0x2300 | USB_REQ_CLEAR_FEATURE)
#define GetHubDescriptor (0xa000 | USB_REQ_GET_DESCRIPTOR)
#define GetHubStatus (0xa000 | USB_REQ_GET_STATUS)
#define GetPortStatus (0xa300 | USB_REQ_GET_STATUS)
#define SetHubFeature (0x2000 | USB_REQ_SET_FEATURE)
#define SetPortFeature (0x2300 | USB_REQ_SET_FEATURE)

__BEGIN_C
extern unsigned long usb_hcds_loaded;
// Held for reading around every port reset and for writing while an EHCI
// controller takes the ports over from its companions, so that a reset
// never sees the port change owner under it.
extern rw_semaphore ehci_cf_port_reset_rwsem;
__END_C

__BEGIN_C

usb_hcd *usb_create_hcd(const hc_driver *driver, device *dev, const char *bus_name);
usb_hcd *usb_get_hcd(usb_hcd *hcd);
void usb_put_hcd(usb_hcd *hcd);
[[nodiscard]] int usb_add_hcd(usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags);
void usb_remove_hcd(usb_hcd *hcd);
int usb_hcd_irq(int irq, void *hcd);
void usb_hcd_poll_rh_status(usb_hcd *hcd);
void usb_hcd_giveback_urb(usb_hcd *hcd, urb *u, int status);
[[nodiscard]] int usb_hcd_link_urb_to_ep(usb_hcd *hcd, urb *u);
int usb_hcd_check_unlink_urb(usb_hcd *hcd, urb *u, int status);
void usb_hcd_unlink_urb_from_ep(usb_hcd *hcd, urb *u);
[[nodiscard]] int usb_hcd_submit_urb(urb *u, gfp_t mem_flags);
int usb_hcd_unlink_urb(urb *u, int status);
void usb_hcd_flush_endpoint(usb_device *udev, usb_host_endpoint *ep);
void usb_hcd_disable_endpoint(usb_device *udev, usb_host_endpoint *ep);
int usb_hcd_get_frame_number(usb_device *udev);
void usb_hcd_reset_endpoint(usb_device *udev, usb_host_endpoint *ep);
// From a controller's interrupt handler on a remote wake-up.
void usb_hcd_resume_root_hub(usb_hcd *hcd);
struct platform_device;
void usb_hcd_platform_shutdown(platform_device *dev);
extern workqueue *ksuspend_usb_wq;
struct usb_host_config;
struct usb_interface;
// Whether the controller can carry new_config (or, with neither given, the
// unconfigured device): 0 or its refusal.
[[nodiscard]] int usb_hcd_check_bandwidth(usb_device *udev, usb_host_config *new_config, usb_interface *new_intf);
// 0, or -EBUSY when a monitor is registered already.
[[nodiscard]] int usb_mon_register(const usb_mon_operations *ops);
void usb_mon_deregister(void);
// Waits until no unlink is between its in-flight check and its action.
void usb_hcd_synchronize_unlinks(usb_device *udev);
// Nanoseconds on the bus for one transaction of bytecount bytes, or -1.
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);
// DMA-able memory for a controller: pools for small blocks, the coherent
// allocator above 2048 bytes, plain memory without DMA.
[[nodiscard]] int hcd_buffer_create(usb_hcd *hcd);
void hcd_buffer_destroy(usb_hcd *hcd);
void *hcd_buffer_alloc(usb_bus *bus, size_t size, gfp_t mem_flags, dma_addr_t *dma);
void hcd_buffer_free(usb_bus *bus, size_t size, void *addr, dma_addr_t dma);
void usb_hc_died(usb_hcd *hcd);

[[nodiscard]] int usb_hcd_pci_probe(pci_dev *dev, const pci_device_id *id);
void usb_hcd_pci_remove(pci_dev *dev);
void usb_hcd_pci_shutdown(pci_dev *dev);


// The hub driver.
[[nodiscard]] int usb_hub_init(void);
void usb_hub_cleanup(void);
__END_C
