#pragma once
// Input events as user space and drivers see them: event types and codes,
// the event record, and (for the kernel) input devices, handlers and
// handles. The part before __KERNEL__ is the user-space interface.

#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_REL 0x02
#define EV_ABS 0x03
#define EV_MSC 0x04
#define EV_SW 0x05
#define EV_LED 0x11
#define EV_SND 0x12
#define EV_REP 0x14
#define EV_FF 0x15
#define EV_PWR 0x16
#define EV_FF_STATUS 0x17
#define EV_MAX 0x1f
#define EV_CNT (EV_MAX + 1)

#define SYN_REPORT 0
#define SYN_CONFIG 1
#define SYN_MT_REPORT 2

#define KEY_MAX 0x2ff
#define KEY_CNT (KEY_MAX + 1)
#define REL_MAX 0x0f
#define ABS_MAX 0x3f
#define MSC_MAX 0x07
#define SW_MAX 0x0f
#define LED_MAX 0x0f
#define SND_MAX 0x07
#define REP_MAX 0x01
#define FF_MAX 0x7f

#define REL_X 0x00
#define REL_Y 0x01
#define REL_HWHEEL 0x06
#define REL_WHEEL 0x08
#define MSC_RAW 0x03
#define MSC_SCAN 0x04
#define LED_NUML 0x00
#define LED_CAPSL 0x01
#define LED_SCROLLL 0x02
#define SND_BELL 0x01
#define SND_TONE 0x02
#define REP_DELAY 0x00
#define REP_PERIOD 0x01

#define KEY_RESERVED 0
#define KEY_ESC 1
#define KEY_1 2
#define KEY_A 30
#define KEY_LEFTSHIFT 42
#define KEY_ENTER 28
#define KEY_LEFTCTRL 29
#define KEY_LEFTALT 56
#define KEY_F1 59
#define KEY_F2 60
#define KEY_POWER 116
#define KEY_SLEEP 142
#define BTN_MOUSE 0x110
#define BTN_LEFT 0x110
#define BTN_RIGHT 0x111
#define BTN_MIDDLE 0x112
#define BTN_SIDE 0x113
#define BTN_EXTRA 0x114
#define BTN_MISC 0x100
#define BTN_0 0x100
#define BTN_1 0x101
#define BTN_2 0x102
#define BTN_3 0x103
#define BTN_4 0x104
#define BTN_FORWARD 0x115
#define BTN_BACK 0x116
#define BTN_TRIGGER 0x120
#define BTN_TOOL_FINGER 0x145
#define BTN_TOUCH 0x14a
#define BTN_STYLUS 0x14b
#define BTN_STYLUS2 0x14c

#define BUS_I8042 0x11
#define BUS_HOST 0x19


struct input_id {
	unsigned short bustype;
	unsigned short vendor;
	unsigned short product;
	unsigned short version;
};

// The event record exchanged with user space (64-bit layout).
struct input_event {
	long tv_sec;
	long tv_usec;
	unsigned short type;
	unsigned short code;
	int value;
};

struct input_absinfo {
	int value;
	int minimum;
	int maximum;
	int fuzz;
	int flat;
	int resolution;
};

// Event device requests (type 'E').
#define EV_IOC(dir, nr, size) (((unsigned)(dir) << 30) | ((unsigned)(size) << 16) | ('E' << 8) | (unsigned)(nr))
#define EV_IOC_WRITE 1u
#define EV_IOC_READ 2u
#define EV_VERSION 0x010000
#define EVIOCGVERSION EV_IOC(EV_IOC_READ, 0x01, sizeof(int))
#define EVIOCGID EV_IOC(EV_IOC_READ, 0x02, sizeof(struct input_id))
#define EVIOCGREP EV_IOC(EV_IOC_READ, 0x03, sizeof(unsigned int[2]))
#define EVIOCSREP EV_IOC(EV_IOC_WRITE, 0x03, sizeof(unsigned int[2]))
#define EVIOCGKEYCODE EV_IOC(EV_IOC_READ, 0x04, sizeof(unsigned int[2]))
#define EVIOCSKEYCODE EV_IOC(EV_IOC_WRITE, 0x04, sizeof(unsigned int[2]))
#define EVIOCGNAME(len) EV_IOC(EV_IOC_READ, 0x06, len)
#define EVIOCGPHYS(len) EV_IOC(EV_IOC_READ, 0x07, len)
#define EVIOCGUNIQ(len) EV_IOC(EV_IOC_READ, 0x08, len)
#define EVIOCGPROP(len) EV_IOC(EV_IOC_READ, 0x09, len)
#define EVIOCGKEY(len) EV_IOC(EV_IOC_READ, 0x18, len)
#define EVIOCGLED(len) EV_IOC(EV_IOC_READ, 0x19, len)
#define EVIOCGSND(len) EV_IOC(EV_IOC_READ, 0x1a, len)
#define EVIOCGSW(len) EV_IOC(EV_IOC_READ, 0x1b, len)
#define EVIOCGBIT(ev, len) EV_IOC(EV_IOC_READ, 0x20 + (ev), len)
#define EVIOCGABS(abs) EV_IOC(EV_IOC_READ, 0x40 + (abs), sizeof(struct input_absinfo))
#define EVIOCSABS(abs) EV_IOC(EV_IOC_WRITE, 0xc0 + (abs), sizeof(struct input_absinfo))
#define EVIOCGRAB EV_IOC(EV_IOC_WRITE, 0x90, sizeof(int))

#define ABS_X 0x00
#define ABS_Y 0x01
#define ABS_WHEEL 0x08
#define ABS_PRESSURE 0x18
#define ABS_TOOL_WIDTH 0x1c
#define KEY_B 48
#define KEY_C 46
#define KEY_H 35
#define KEY_I 23
#define KEY_SPACE 57

// Force feedback: effect types, periodic waveforms and the two settings.
#define FF_RUMBLE 0x50
#define FF_PERIODIC 0x51
#define FF_CONSTANT 0x52
#define FF_SPRING 0x53
#define FF_FRICTION 0x54
#define FF_DAMPER 0x55
#define FF_INERTIA 0x56
#define FF_RAMP 0x57
#define FF_EFFECT_MIN FF_RUMBLE
#define FF_EFFECT_MAX FF_RAMP
#define FF_SQUARE 0x58
#define FF_TRIANGLE 0x59
#define FF_SINE 0x5a
#define FF_SAW_UP 0x5b
#define FF_SAW_DOWN 0x5c
#define FF_CUSTOM 0x5d
#define FF_WAVEFORM_MIN FF_SQUARE
#define FF_WAVEFORM_MAX FF_CUSTOM
#define FF_GAIN 0x60
#define FF_AUTOCENTER 0x61

struct ff_replay {
	unsigned short length;
	unsigned short delay;
};

struct ff_trigger {
	unsigned short button;
	unsigned short interval;
};

struct ff_envelope {
	unsigned short attack_length;
	unsigned short attack_level;
	unsigned short fade_length;
	unsigned short fade_level;
};

struct ff_constant_effect {
	short level;
	struct ff_envelope envelope;
};

struct ff_ramp_effect {
	short start_level;
	short end_level;
	struct ff_envelope envelope;
};

struct ff_condition_effect {
	unsigned short right_saturation;
	unsigned short left_saturation;
	short right_coeff;
	short left_coeff;
	unsigned short deadband;
	short center;
};

struct ff_periodic_effect {
	unsigned short waveform;
	unsigned short period;
	short magnitude;
	short offset;
	unsigned short phase;
	struct ff_envelope envelope;
	unsigned int custom_len;
	short *custom_data;
};

struct ff_rumble_effect {
	unsigned short strong_magnitude;
	unsigned short weak_magnitude;
};

// The effect record of a 64-bit process (48 bytes).
struct ff_effect {
	unsigned short type;
	short id;
	unsigned short direction;
	struct ff_trigger trigger;
	struct ff_replay replay;
	union {
		struct ff_constant_effect constant;
		struct ff_ramp_effect ramp;
		struct ff_periodic_effect periodic;
		struct ff_condition_effect condition[2];
		struct ff_rumble_effect rumble;
	} u;
};

// The same record from a 32-bit process (44 bytes): only the custom-data
// address is narrower.
struct ff_periodic_effect_compat {
	unsigned short waveform;
	unsigned short period;
	short magnitude;
	short offset;
	unsigned short phase;
	struct ff_envelope envelope;
	unsigned int custom_len;
	unsigned int custom_data;
};

struct ff_effect_compat {
	unsigned short type;
	short id;
	unsigned short direction;
	struct ff_trigger trigger;
	struct ff_replay replay;
	union {
		struct ff_constant_effect constant;
		struct ff_ramp_effect ramp;
		struct ff_periodic_effect_compat periodic;
		struct ff_condition_effect condition[2];
		struct ff_rumble_effect rumble;
	} u;
};

#define EVIOCSFF EV_IOC(EV_IOC_WRITE, 0x80, sizeof(struct ff_effect))
#define EVIOCSFF_COMPAT EV_IOC(EV_IOC_WRITE, 0x80, sizeof(struct ff_effect_compat))
#define EVIOCRMFF EV_IOC(EV_IOC_WRITE, 0x81, sizeof(int))
#define EVIOCGEFFECTS EV_IOC(EV_IOC_READ, 0x84, sizeof(int))

#ifdef __cplusplus
static_assert(sizeof(input_event) == 24);
static_assert(sizeof(input_id) == 8);
static_assert(sizeof(input_absinfo) == 24);
static_assert(EVIOCGVERSION == 0x80044501u);
static_assert(EVIOCGID == 0x80084502u);
static_assert(EVIOCGABS(0) == 0x80184540u);
static_assert(EVIOCGRAB == 0x40044590u);
#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(ff_effect) == 48);
static_assert(__builtin_offsetof(ff_effect, u.periodic.custom_data) == 40);
static_assert(EVIOCSFF == 0x40304580u);
#endif
static_assert(sizeof(ff_effect_compat) == 44);
static_assert(__builtin_offsetof(ff_effect_compat, u) == 16);
static_assert(__builtin_offsetof(ff_effect_compat, u.periodic.envelope) == 26);
static_assert(__builtin_offsetof(ff_effect_compat, u.periodic.custom_len) == 36);
static_assert(__builtin_offsetof(ff_effect_compat, u.periodic.custom_data) == 40);
static_assert(__builtin_offsetof(ff_effect_compat, u.condition[1]) == 28);
static_assert(EVIOCSFF_COMPAT == 0x402c4580u);
static_assert(EVIOCRMFF == 0x40044581u);
static_assert(EVIOCGEFFECTS == 0x80044584u);
#endif

#ifdef __KERNEL__
#include "vorix/compiler.h"
#include "vorix/types.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"

struct file;
struct file_operations;
struct input_handle;
struct ff_device;

#define INPUT_WORDS(bits) (((bits) + 63) / 64)

// The registered devices and handlers, and the handles joining them.
__BEGIN_C
extern struct mutex input_mutex;
__END_C

struct input_dev {
	// Identity and capabilities: the driver fills them before
	// input_register_device; read-only afterwards.
	const char *name;
	const char *phys;
	const char *uniq;
	input_id id;
	u64 ev_bits[1];
	u64 key_bits[INPUT_WORDS(KEY_CNT)];
	u64 rel_bits[1];
	u64 abs_bits[1];
	u64 msc_bits[1];
	u64 led_bits[1];
	u64 snd_bits[1];
	u64 ff_bits[2];
	u64 sw_bits[1];
	// Set before registration; the entries behind keycode_table change
	// through input_set_keycode under the event lock.
	unsigned keycode_count;
	unsigned keycode_size;
	void *keycode_table;
	int (*set_keycode)(input_dev *dev, int scancode, int keycode);
	int (*get_keycode)(input_dev *dev, int scancode, int *keycode);
	ff_device *ff;			/* set before registration; its own mutex inside */
	unsigned repeat_key __guarded_by(event_lock);
	timer_list repeat_timer;	/* armed and disarmed under the event lock */
	int in_sync __guarded_by(event_lock);
	int abs_value[ABS_MAX + 1] __guarded_by(event_lock);
	int rep[REP_MAX + 1] __guarded_by(event_lock);
	u64 key_state[INPUT_WORDS(KEY_CNT)] __guarded_by(event_lock);
	u64 led_state[1] __guarded_by(event_lock);
	u64 snd_state[1] __guarded_by(event_lock);
	u64 sw_state[1] __guarded_by(event_lock);
	// Set before registration through input_abs_setup_unshared, then
	// only by EVIOCSABS; the event path reads them.
	int abs_max[ABS_MAX + 1] __guarded_by(event_lock);
	int abs_min[ABS_MAX + 1] __guarded_by(event_lock);
	int abs_fuzz[ABS_MAX + 1] __guarded_by(event_lock);
	int abs_flat[ABS_MAX + 1] __guarded_by(event_lock);
	// The driver's hooks, set before registration.
	int (*open)(input_dev *dev);
	void (*close)(input_dev *dev);
	int (*flush)(input_dev *dev, file *file);
	int (*event)(input_dev *dev, unsigned type, unsigned code, int value);
	input_handle *grab __guarded_by(mutex);	/* read by the event path through input_grab_sched */
	spinlock_t event_lock;
	struct mutex mutex;
	unsigned users __guarded_by(mutex);
	bool going_away __guarded_by(mutex);
	device dev;
	// Handles: added and removed under mutex, and under input_mutex as
	// well (the handlers' connect and disconnect run under it).
	list_head h_list __guarded_by(mutex);
	list_head node __guarded_by(input_mutex);	/* input_dev_list */
	void *driver_data;		/* the driver's */
};

// The grabbing handle, for the event path: it runs with interrupts off
// under the event lock, and a grab change waits it out with
// synchronize_sched, so the handle read stays valid for the event.
static inline input_handle *input_grab_sched(const input_dev *dev) __no_lock_analysis
{
	return READ_ONCE(dev->grab);
}

// The handles for the event path, under the event lock with interrupts
// off: they go in and out with the _rcu list calls, and a removal waits
// with synchronize_sched.
static inline list_head *input_handles_sched(input_dev *dev) __requires(dev->event_lock) __no_lock_analysis
{
	return &dev->h_list;
}
// The handles under input_mutex, which every change of them holds too.
static inline list_head *input_handles_registered(input_dev *dev) __requires(input_mutex) __no_lock_analysis
{
	return &dev->h_list;
}

// A repeat setting outside the event lock (requests, the keyboard's
// interrupt): each is one int stored whole, so a reader racing a change
// sees the old rate or the new one.
static inline int input_rep_snapshot(const input_dev *dev, unsigned i) __no_lock_analysis
{
	return READ_ONCE(dev->rep[i]);
}
// The repeat settings of a device not yet registered: no event reaches it.
static inline int *input_rep_unshared(input_dev *dev) __no_lock_analysis { return dev->rep; }
// An axis's range of a device not yet registered, as its driver sets it up.
static inline void input_abs_setup_unshared(input_dev *dev, unsigned code, int min, int max, int fuzz, int flat)
	__no_lock_analysis
{
	dev->abs_min[code] = min;
	dev->abs_max[code] = max;
	dev->abs_fuzz[code] = fuzz;
	dev->abs_flat[code] = flat;
}
// Tells the analysis that a handler's event hook holds the device's event
// lock (input_pass_event takes it), reached through the handle. No code.
static inline void input_event_lock_held(input_dev *dev) __asserts_held(dev->event_lock) { (void)dev; }

struct input_device_id {
	u64 flags;
	u16 bustype, vendor, product, version;
	u64 ev_bits[1];
	u64 key_bits[INPUT_WORDS(KEY_CNT)];
	u64 rel_bits[1];
	u64 abs_bits[1];
	u64 msc_bits[1];
	u64 led_bits[1];
	u64 snd_bits[1];
	u64 ff_bits[2];
	u64 sw_bits[1];
	u64 driver_info;
};

#define INPUT_DEVICE_ID_MATCH_BUS 0x1
#define INPUT_DEVICE_ID_MATCH_VENDOR 0x2
#define INPUT_DEVICE_ID_MATCH_PRODUCT 0x4
#define INPUT_DEVICE_ID_MATCH_VERSION 0x8
#define INPUT_DEVICE_ID_MATCH_EVBIT 0x10
#define INPUT_DEVICE_ID_MATCH_KEYBIT 0x20
#define INPUT_DEVICE_ID_MATCH_RELBIT 0x40
#define INPUT_DEVICE_ID_MATCH_ABSBIT 0x80

struct input_handler {
	void *private_data;
	void (*event)(input_handle *handle, unsigned type, unsigned code, int value);
	int (*connect)(input_handler *handler, input_dev *dev, const input_device_id *id);
	void (*disconnect)(input_handle *handle);
	void (*start)(input_handle *handle);
	const file_operations *fops;
	int minor;
	const char *name;
	const input_device_id *id_table;
	const input_device_id *blacklist;
	list_head h_list;
	list_head node;
};

struct input_handle {
	void *private_data;
	int open;
	const char *name;
	input_dev *dev;
	input_handler *handler;
	list_head d_node;
	list_head h_node;
};

// The force-feedback state of a device: effect slots, each owned by the
// open file that uploaded it, and the driver's operations.
struct ff_device {
	int (*upload)(input_dev *dev, ff_effect *effect, ff_effect *old);
	int (*erase)(input_dev *dev, int effect_id);
	int (*playback)(input_dev *dev, int effect_id, int value);
	void (*set_gain)(input_dev *dev, u16 gain);
	void (*set_autocenter)(input_dev *dev, u16 magnitude);
	void (*destroy)(ff_device *ff);
	void *private_;
	u64 ff_bits[2];
	struct mutex mutex;		/* serialises upload, erase and flush */
	int max_effects;
	// Changed under mutex and the device's event_lock, so either keeps
	// them still; the event side is in ff-core's own accessor.
	ff_effect *effects __pt_guarded_by(mutex);
	file *effect_owners[] __guarded_by(mutex);
};

static inline bool input_test_bit(unsigned nr, const u64 *map) { return (map[nr / 64] >> (nr % 64)) & 1; }
static inline void input_set_bit(unsigned nr, u64 *map) { map[nr / 64] |= 1ull << (nr % 64); }
static inline void input_clear_bit(unsigned nr, u64 *map) { map[nr / 64] &= ~(1ull << (nr % 64)); }

#define to_input_dev(d) container_of(d, input_dev, dev)

__BEGIN_C
extern class_ input_class;
input_dev *input_allocate_device(void);
void input_free_device(input_dev *dev);
// The event record in the calling process's layout (16 bytes for a 32-bit one).
size_t input_event_size(void);
[[nodiscard]] int input_event_from_user(const char *buffer, struct input_event *event);
[[nodiscard]] int input_event_to_user(char *buffer, const struct input_event *event);
void input_set_capability(input_dev *dev, unsigned type, unsigned code);
[[nodiscard]] int input_register_device(input_dev *dev);
void input_unregister_device(input_dev *dev);
void input_event(input_dev *dev, unsigned type, unsigned code, int value);
void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value);
[[nodiscard]] int input_register_handler(input_handler *handler);
void input_unregister_handler(input_handler *handler);
[[nodiscard]] int input_register_handle(input_handle *handle);
void input_unregister_handle(input_handle *handle);
[[nodiscard]] int input_open_device(input_handle *handle);
void input_close_device(input_handle *handle);
[[nodiscard]] int input_grab_device(input_handle *handle);
void input_release_device(input_handle *handle);
int input_flush_device(input_handle *handle, file *file);
int input_get_keycode(input_dev *dev, int scancode, int *keycode);
int input_set_keycode(input_dev *dev, int scancode, int keycode);

// Force feedback (drivers/input/ff-core.cc, ff-memless.cc).
[[nodiscard]] int input_ff_effect_from_user(const char *buffer, size_t size, ff_effect *effect);
[[nodiscard]] int input_ff_create(input_dev *dev, int max_effects);
void input_ff_destroy(input_dev *dev);
[[nodiscard]] int input_ff_upload(input_dev *dev, ff_effect *effect, file *file);
[[nodiscard]] int input_ff_erase(input_dev *dev, int effect_id, file *file);
int input_ff_event(input_dev *dev, unsigned type, unsigned code, int value);
[[nodiscard]] int input_ff_create_memless(input_dev *dev, void *data,
					  int (*play_effect)(input_dev *, void *, ff_effect *));
__END_C

static inline void input_report_key(input_dev *dev, unsigned code, int value) { input_event(dev, EV_KEY, code, !!value); }
static inline void input_report_rel(input_dev *dev, unsigned code, int value) { input_event(dev, EV_REL, code, value); }
static inline void input_sync(input_dev *dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
#endif
