// The AT keyboard on an i8042 port. The controller translates to the
// first scan-code set: a byte's low 7 bits are the scan code, bit 7 a
// release, 0xE0 a prefix for the extended keys; key codes of the plain
// keys equal their scan codes.
#include "vorix/input.h"
#include "vorix/serio.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

#define ATKBD_CMD_SETLEDS 0xed
#define ATKBD_CMD_ENABLE 0xf4
#define ATKBD_RET_ACK 0xfa
#define ATKBD_RET_NAK 0xfe
#define ATKBD_RET_ERR 0xff
#define ATKBD_RET_EMUL0 0xe0
#define ATKBD_RET_EMUL1 0xe1
#define ATKBD_KEYMAP_SIZE 256

extern "C" {

struct atkbd {
	serio *ps2;
	input_dev *dev;
	unsigned short keycode[ATKBD_KEYMAP_SIZE];
	bool emul;
	int skip_e1;
};

// Key codes of the 0xE0-prefixed scan codes (index = scan code).
static const struct {
	unsigned char scan;
	unsigned short key;
} atkbd_extended[] = {
	{0x1c, 96}, {0x1d, 97}, {0x35, 98}, {0x37, 99}, {0x38, 100}, {0x47, 102}, {0x48, 103}, {0x49, 104},
	{0x4b, 105}, {0x4d, 106}, {0x4f, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5b, 125},
	{0x5c, 126}, {0x5d, 127},
};

// The table is indexed by scan code, with 0x80 added for extended codes.
static void atkbd_fill_keycodes(atkbd *k)
{
	for (unsigned i = 1; i < 0x80; i++)
		k->keycode[i] = (unsigned short)(i <= 0x58 ? i : 0);
	for (auto &e : atkbd_extended)
		k->keycode[0x80 | e.scan] = e.key;
}

static int atkbd_interrupt(serio *serio, unsigned char data, unsigned)
{
	atkbd *k = (atkbd *)serio->drv_data;
	// Translated, 0xAA is the release of left Shift, not a self-test result.
	switch (data) {
	case ATKBD_RET_ACK:
	case ATKBD_RET_NAK:
	case ATKBD_RET_ERR:
		return 1;
	case ATKBD_RET_EMUL0:
		k->emul = true;
		return 1;
	case ATKBD_RET_EMUL1:
		// Pause sends E1 1D 45 E1 9D C5: report it as one key press.
		k->skip_e1 = 5;
		input_event(k->dev, EV_KEY, 119, 1);
		input_sync(k->dev);
		input_event(k->dev, EV_KEY, 119, 0);
		input_sync(k->dev);
		return 1;
	}
	if (k->skip_e1) {
		k->skip_e1--;
		return 1;
	}
	unsigned scan = data & 0x7f;
	bool release = data & 0x80;
	unsigned idx = k->emul ? (0x80 | scan) : scan;
	k->emul = false;
	// Fake shifts around extended keys carry no meaning.
	if (idx == 0xaa || idx == 0xb6)
		return 1;
	input_event(k->dev, EV_MSC, MSC_SCAN, (int)idx);
	unsigned key = k->keycode[idx];
	if (key) {
		input_event(k->dev, EV_KEY, key, release ? 0 : 1);
		input_sync(k->dev);
	}
	return 1;
}

static int atkbd_event(input_dev *dev, unsigned type, unsigned code, int)
{
	atkbd *k = (atkbd *)dev->driver_data;
	if (type == EV_LED) {
		(void)code;
		unsigned char param = (unsigned char)((input_test_bit(LED_SCROLLL, dev->led_state) ? 1 : 0) |
						      (input_test_bit(LED_NUML, dev->led_state) ? 2 : 0) |
						      (input_test_bit(LED_CAPSL, dev->led_state) ? 4 : 0));
		serio_write(k->ps2, ATKBD_CMD_SETLEDS);
		serio_write(k->ps2, param);
		return 0;
	}
	return -1;
}

static int atkbd_connect(serio *serio, serio_driver *drv)
{
	atkbd *k = (atkbd *)kzalloc(sizeof(atkbd), GFP_KERNEL);
	input_dev *dev = input_allocate_device();
	if (!k || !dev) {
		kfree(k);
		input_free_device(dev);
		return -ENOMEM;
	}
	k->ps2 = serio;
	k->dev = dev;
	atkbd_fill_keycodes(k);
	dev->name = "AT Translated Set 2 keyboard";
	dev->phys = "isa0060/serio0/input0";
	dev->id.bustype = BUS_I8042;
	dev->id.vendor = 0x0001;
	dev->id.product = 0x0001;
	dev->id.version = 0xab41;
	dev->driver_data = k;
	dev->event = atkbd_event;
	input_set_bit(EV_KEY, dev->ev_bits);
	input_set_bit(EV_LED, dev->ev_bits);
	input_set_bit(EV_REP, dev->ev_bits);
	input_set_bit(EV_MSC, dev->ev_bits);
	input_set_bit(MSC_SCAN, dev->msc_bits);
	input_set_bit(LED_NUML, dev->led_bits);
	input_set_bit(LED_CAPSL, dev->led_bits);
	input_set_bit(LED_SCROLLL, dev->led_bits);
	dev->keycode_table = k->keycode;
	dev->keycode_size = sizeof(unsigned short);
	dev->keycode_count = ATKBD_KEYMAP_SIZE;
	for (unsigned i = 0; i < ATKBD_KEYMAP_SIZE; i++)
		if (k->keycode[i])
			input_set_bit(k->keycode[i], dev->key_bits);
	input_set_bit(119, dev->key_bits);
	serio->drv_data = k;
	if (serio_open(serio, drv))
		goto fail;
	serio_write(serio, ATKBD_CMD_ENABLE);
	if (input_register_device(dev)) {
		serio_close(serio);
		goto fail;
	}
	return 0;
fail:
	serio->drv_data = nullptr;
	input_free_device(dev);
	kfree(k);
	return -ENODEV;
}

static void atkbd_disconnect(serio *serio)
{
	atkbd *k = (atkbd *)serio->drv_data;
	serio_close(serio);
	input_unregister_device(k->dev);
	kfree(k);
}

static const serio_device_id atkbd_serio_ids[] = {
	{SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{0, 0, 0, 0},
};

static serio_driver atkbd_drv = {
	.name = "atkbd",
	.description = "AT and PS/2 keyboard driver",
	.id_table = atkbd_serio_ids,
	.interrupt = atkbd_interrupt,
	.connect = atkbd_connect,
	.disconnect = atkbd_disconnect,
};

static int __init atkbd_init(void)
{
	return serio_register_driver(&atkbd_drv);
}
device_initcall(atkbd_init);

} // extern "C"
