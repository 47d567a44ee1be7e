// The USB device list over a made-up bus: devices more than six levels
// below the root hub are left out, and a device whose text passes the
// limit is cut there and marked.
#include "drivers/usb/core/usb.h"
#include "ktest_mm.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/mman.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

namespace {

// Builds a bus out of zeroed memory, links it into the real bus list just long enough for one read
// of the device list through usbfs_devices_fops, then checks the text that comes back. One child
// of the root hub heads a chain that tests the depth limit; the other has enough endpoints to test
// truncation. The read fills a user mapping, so the test borrows an mm first.
constexpr int chain_len = 8;	// levels 0 (the root hub) to 7
// 8 altsettings of 30 endpoints give 240 endpoint entries, so about 35 bytes for each is enough to
// pass 8192.
constexpr int big_alts = 8, big_eps = 30;

struct fake_tree {
	usb_bus bus;
	usb_device dev[chain_len];
	usb_device big;
	usb_host_config cfg;
	usb_host_endpoint eps[big_eps];
};

void fake_device(usb_device *d, usb_device *parent, int devnum)
{
	mutex_init(&d->dev.mutex);
	d->parent = parent;
	d->devnum = devnum;
	d->speed = USB_SPEED_FULL;
	d->descriptor.bcdUSB = 0x0110;
	d->descriptor.bDeviceClass = 0x09;
}

}  // namespace

KTEST_THREADED(usb_devices_list_depth_and_truncation)
{
	auto *t = (fake_tree *)kzalloc(sizeof(fake_tree), GFP_KERNEL);
	// The altsettings lie directly behind the cache structure, so their room is part of this
	// allocation.
	auto *cache = (usb_interface_cache *)kzalloc(sizeof(usb_interface_cache) + big_alts * sizeof(usb_host_interface),
						     GFP_KERNEL);
	auto *text = (char *)kzalloc(32768, GFP_KERNEL);
	mm_struct *mm = ktest_user_mm();
	KEXPECT(t && cache && text && mm);
	if (!t || !cache || !text || !mm) {
		kfree(t);
		kfree(cache);
		kfree(text);
		if (mm)
			mmput(mm);
		return;
	}
	use_mm(mm);
	down_write(&mm->mmap_sem);
	unsigned long ubuf = do_mmap_pgoff(nullptr, 0, 32768, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	// A failed mapping returns a negative errno, which as an unsigned long lies far above
	// TASK_SIZE_64.
	KEXPECT(ubuf < TASK_SIZE_64);

	t->bus.busnum = 99;
	INIT_LIST_HEAD(&t->bus.bus_list);
	t->bus.root_hub = &t->dev[0];
	for (int i = 0; i < chain_len; i++) {
		fake_device(&t->dev[i], i ? &t->dev[i - 1] : nullptr, i + 1);
		if (i + 1 < chain_len) {
			t->dev[i].maxchild = 1;
			t->dev[i].children[0] = &t->dev[i + 1];
		}
	}
	// A second child of the root hub, of more lines than its block holds.
	t->dev[0].maxchild = 2;
	t->dev[0].children[1] = &t->big;
	fake_device(&t->big, &t->dev[0], 50);
	t->big.descriptor.bNumConfigurations = 1;
	t->big.config = &t->cfg;
	t->cfg.desc.bNumInterfaces = 1;
	t->cfg.intf_cache[0] = cache;
	cache->num_altsetting = big_alts;
	for (int i = 0; i < big_eps; i++) {
		// Addresses run from 0x81 to 0x8f and then repeat: i = 15 gives 0x81 again.
		t->eps[i].desc.bEndpointAddress = (u8)(0x81 + i % 15);
		t->eps[i].desc.bmAttributes = 2;
		t->eps[i].desc.wMaxPacketSize = 64;
	}
	for (int a = 0; a < big_alts; a++) {
		cache->altsetting[a].desc.bAlternateSetting = (u8)a;
		cache->altsetting[a].desc.bNumEndpoints = big_eps;
		cache->altsetting[a].endpoint = t->eps;
	}

	mutex_lock(&usb_bus_list_lock);
	// At the tail our bus is listed last, and the big device is its last child; the check that the
	// text ends right after the marker depends on both.
	list_add_tail(&t->bus.bus_list, &usb_bus_list);
	mutex_unlock(&usb_bus_list_lock);
	file f{};
	f.f_mode = FMODE_READ;
	loff_t pos = 0;
	// One byte less than the buffer leaves room for the terminator written at text[n].
	ssize_t n = ubuf < TASK_SIZE_64 ? usbfs_devices_fops.read(&f, (char *)ubuf, 32767, &pos) : -1;
	mutex_lock(&usb_bus_list_lock);
	list_del(&t->bus.bus_list);
	mutex_unlock(&usb_bus_list_lock);

	KEXPECT(n > 0 && pos == n);
	if (n > 0 && !copy_from_user(text, (const char *)ubuf, (unsigned long)n)) {
		text[n] = 0;
		const char *ours = strstr(text, "\nT:  Bus=99 Lev=00");
		KEXPECT(ours != nullptr);
		if (ours) {
			// Level 6 is dev[6]: device number 7, parent number 6, first child in slot 0.
			KEXPECT(strstr(ours, "\nT:  Bus=99 Lev=06 Prnt=06 Port=00 Cnt=01 Dev#=  7") != nullptr);
			KEXPECT(strstr(ours, "Lev=07") == nullptr);
			const char *big = strstr(ours, "\nT:  Bus=99 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#= 50");
			KEXPECT(big != nullptr);
			if (big) {
				const char *tail = strstr(big, "(truncated)\n");
				KEXPECT(tail != nullptr);
				// The cut comes past the limit, within the block's headroom,
				// and ends the device's text.
				long len = tail ? (long)(tail + strlen("(truncated)\n") - big) : 0;
				// A missing marker leaves len at 0, which fails here too.
				KEXPECT(len > 8192 - 256 && len <= 8192);
				KEXPECT(tail && tail[strlen("(truncated)\n")] == 0);
			}
		}
	}
	unuse_mm(mm);
	mmput(mm);
	kfree(cache);
	kfree(t);
	kfree(text);
}
