#pragma once
#include "vorix/scatterlist.h"
// A fake transport for the storage sub-drivers: every control request and
// bulk transfer they make goes to the current device model, which either
// replays a table of expected exchanges or simulates a card.
#include <functional>
#include <vector>
#include "drivers/usb/storage/usb.h"

struct xfer {
	enum kind_t { CTRL_OUT, CTRL_IN, BULK_OUT, BULK_IN } kind;
	u8 request = 0, requesttype = 0;
	u16 value = 0, index = 0;
	std::vector<unsigned char> data;	/* what went out, or what came in */
	unsigned int length = 0;		/* asked for */
};

struct fake_device {
	// Answers one transfer: the result code (USB_STOR_XFER_*), fills the
	// data of an IN transfer and *actual.
	std::function<int(const xfer &, unsigned char *in, unsigned int *actual)> handler;
	std::vector<xfer> log;
};
extern fake_device *g_fake;
// The last attribute a driver created on a device.
extern const device_attribute *g_created_attr;
// What resetting the configuration answers.
extern int g_reset_config_result;

// One expected exchange of a script: what must go out (a prefix of the
// data), or what comes in.
struct step {
	xfer::kind_t kind;
	std::vector<unsigned char> bytes;	/* out: expected prefix; in: reply */
	int result = USB_STOR_XFER_GOOD;
	int request = -1;			/* bRequest to check, -1 for any */
	int value = -1;				/* wValue to check */
};

// A device that plays a script; a transfer that differs from the next step
// fails the test and answers XFER_ERROR.
struct scripted_device : fake_device {
	std::vector<step> steps;
	size_t next = 0;
	scripted_device();
	bool done() const { return next == steps.size(); }
};

// A storage device object with buffers, and a command over a buffer.
struct fake_us {
	usb_device udev = {};
	us_data us = {};
	scsi_device sdev = {};
	scsi_cmnd srb = {};
	unsigned char iobuf[US_IOBUF_SIZE + 64] = {};
	std::vector<unsigned char> data;
	sg_entry sgl[64] = {};
	unsigned int piece = 0;		/* the data in entries of at most this many bytes */
	fake_us();
	~fake_us();
	void command(std::vector<unsigned char> cdb, unsigned int len, dma_data_direction dir);
	int run();	/* the transport on the command */
};
