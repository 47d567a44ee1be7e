#pragma once
// What /dev/hpet's ioctls take and give. Shared with the guest test
// programs, so this header is plain C.

struct hpet_timer_report {
	unsigned long rep_freq_hz;
	unsigned long rep_flags;
	unsigned short rep_block;
	unsigned short rep_timer;
	unsigned int rep_pad;
};

#define HPET_IRQ_ENABLE 0x6801U
#define HPET_IRQ_DISABLE 0x6802U
#define HPET_GET_INFO 0x80186803U
#define HPET_PERIODIC_ON 0x6804U
#define HPET_PERIODIC_OFF 0x6805U
#define HPET_SET_FREQ 0x40086806U
#define HPET_MINOR 228
#define HPET_INFO_PERIODIC 0x10

#ifdef __cplusplus
static_assert(sizeof(hpet_timer_report) == 24);
#endif
