#pragma once
// Device requests whose records differ between 32-bit and 64-bit programs,
// for drivers the system may not have: ATM interfaces, PPP, magnetic tape,
// raw block binding, the I2C bus, the SMB mount owner, the automounter's
// time-out, digital video decoders and the parallel printer. Numbers and
// both layouts, shared by the 32-bit translation and its tests.
#include <stdint.h>

#ifdef __cplusplus
#define COMPAT_DEV_ABI_ASSERT(e) static_assert(e, #e)
#else
#define COMPAT_DEV_ABI_ASSERT(e) _Static_assert(e, #e)
#endif

// The native records' 64-bit fields, aligned as natively even when a
// 32-bit test program includes this header.
typedef uint64_t native_u64 __attribute__((aligned(8)));
typedef int64_t native_s64 __attribute__((aligned(8)));

// ATM: the interface requests whose records hold a pointer, by their
// 32-bit number and the native one.
#define ATM_GETNAMES 0x40106183
#define ATM_GETNAMES32 0x40086183
#define ATM_GETLINKRATE32 0x400C6181
#define ATM_GETLINKRATE 0x40106181
#define ATM_GETTYPE32 0x400C6184
#define ATM_GETTYPE 0x40106184
#define ATM_GETESI32 0x400C6185
#define ATM_GETESI 0x40106185
#define ATM_GETADDR32 0x400C6186
#define ATM_GETADDR 0x40106186
#define ATM_RSTADDR32 0x400C6187
#define ATM_RSTADDR 0x40106187
#define ATM_ADDADDR32 0x400C6188
#define ATM_ADDADDR 0x40106188
#define ATM_DELADDR32 0x400C6189
#define ATM_DELADDR 0x40106189
#define ATM_GETCIRANGE32 0x400C618A
#define ATM_GETCIRANGE 0x4010618A
#define ATM_SETCIRANGE32 0x400C618B
#define ATM_SETCIRANGE 0x4010618B
#define ATM_SETESI32 0x400C618C
#define ATM_SETESI 0x4010618C
#define ATM_SETESIF32 0x400C618D
#define ATM_SETESIF 0x4010618D
#define ATM_GETSTAT32 0x400C6150
#define ATM_GETSTAT 0x40106150
#define ATM_GETSTATZ32 0x400C6151
#define ATM_GETSTATZ 0x40106151
#define ATM_GETLOOP32 0x400C6152
#define ATM_GETLOOP 0x40106152
#define ATM_SETLOOP32 0x400C6153
#define ATM_SETLOOP 0x40106153
#define ATM_QUERYLOOP32 0x400C6154
#define ATM_QUERYLOOP 0x40106154
// The SONET physical-layer requests: the same number in both worlds.
#define SONET_GETSTAT 0x80246110
#define SONET_GETSTATZ 0x80246111
#define SONET_SETDIAG 0xC0046112
#define SONET_CLRDIAG 0xC0046113
#define SONET_GETDIAG 0x80046114
#define SONET_SETFRAMING 0x40046115
#define SONET_GETFRAMING 0x80046116
#define SONET_GETFRSENSE 0x80066117

struct atm_iobuf32 {
	int32_t length;
	uint32_t buffer;
};
struct atm_iobuf {
	int32_t length;
	native_u64 buffer;
};
struct atmif_sioc32 {
	int32_t number;
	int32_t length;
	uint32_t arg;
};
struct atmif_sioc {
	int32_t number;
	int32_t length;
	native_u64 arg;
};
COMPAT_DEV_ABI_ASSERT(sizeof(struct atm_iobuf32) == 8 && sizeof(struct atm_iobuf) == 16);
COMPAT_DEV_ABI_ASSERT(sizeof(struct atmif_sioc32) == 12 && sizeof(struct atmif_sioc) == 16);

// PPP: the idle times, the compressor set-up and the socket filters.
#define PPPIOCGIDLE32 0x8008743F
#define PPPIOCGIDLE 0x8010743F
#define PPPIOCSCOMPRESS32 0x400C744D
#define PPPIOCSCOMPRESS 0x4010744D
#define PPPIOCSPASS32 0x40087447
#define PPPIOCSPASS 0x40107447
#define PPPIOCSACTIVE32 0x40087446
#define PPPIOCSACTIVE 0x40107446

struct ppp_idle32 {
	int32_t xmit_idle;
	int32_t recv_idle;
};
struct ppp_idle {
	native_s64 xmit_idle;
	native_s64 recv_idle;
};
struct ppp_option_data32 {
	uint32_t ptr;
	uint32_t length;
	int32_t transmit;
};
struct ppp_option_data {
	native_u64 ptr;
	uint32_t length;
	int32_t transmit;
};
struct sock_fprog32 {
	uint16_t len;
	uint32_t filter;
};
struct sock_fprog64 {
	uint16_t len;
	native_u64 filter;
};
COMPAT_DEV_ABI_ASSERT(sizeof(struct ppp_option_data32) == 12 && sizeof(struct ppp_option_data) == 16);
COMPAT_DEV_ABI_ASSERT(sizeof(struct sock_fprog32) == 8 && sizeof(struct sock_fprog64) == 16);

// Magnetic tape: the drive status and the block position.
#define MTIOCGET32 0x801C6D02
#define MTIOCGET 0x80306D02
#define MTIOCPOS32 0x80046D03
#define MTIOCPOS 0x80086D03

struct mtget32 {
	int32_t mt_type, mt_resid, mt_dsreg, mt_gstat, mt_erreg;
	int32_t mt_fileno, mt_blkno;
};
struct mtget {
	native_s64 mt_type, mt_resid, mt_dsreg, mt_gstat, mt_erreg;
	int32_t mt_fileno, mt_blkno;
};
COMPAT_DEV_ABI_ASSERT(sizeof(struct mtget32) == 28 && sizeof(struct mtget) == 48);

// Raw block devices: binding a raw minor to a block device.
#define RAW_SETBIND 0xAC00
#define RAW_GETBIND 0xAC01

struct __attribute__((packed)) raw_config_request32 {
	uint32_t raw_minor;
	uint64_t block_major;
	uint64_t block_minor;
};
struct raw_config_request {
	uint32_t raw_minor;
	native_u64 block_major;
	native_u64 block_minor;
};
COMPAT_DEV_ABI_ASSERT(sizeof(struct raw_config_request32) == 20 && sizeof(struct raw_config_request) == 24);

// The I2C bus device: its functions word, combined transfers, SMBus.
#define I2C_FUNCS 0x0705
#define I2C_RDWR 0x0707
#define I2C_SMBUS 0x0720
#define I2C_RDRW_IOCTL_MAX_MSGS 42

struct i2c_msg32 {
	uint16_t addr, flags, len;
	uint32_t buf;
} __attribute__((aligned(4)));
struct i2c_msg {
	uint16_t addr, flags, len;
	native_u64 buf;
};
struct i2c_rdwr_ioctl_data32 {
	uint32_t msgs;
	int32_t nmsgs;
};
struct i2c_rdwr_ioctl_data {
	native_u64 msgs;
	uint32_t nmsgs;
};
struct i2c_smbus_ioctl_data32 {
	uint8_t read_write;
	uint8_t command;
	uint32_t size;
	uint32_t data;
};
struct i2c_smbus_ioctl_data {
	uint8_t read_write;
	uint8_t command;
	uint32_t size;
	native_u64 data;
};
COMPAT_DEV_ABI_ASSERT(sizeof(struct i2c_msg32) == 12 && sizeof(struct i2c_msg) == 16);
COMPAT_DEV_ABI_ASSERT(sizeof(struct i2c_rdwr_ioctl_data) == 16 && sizeof(struct i2c_smbus_ioctl_data32) == 12);
COMPAT_DEV_ABI_ASSERT(sizeof(struct i2c_smbus_ioctl_data) == 16);

// The SMB mount's owner: a 16-bit uid natively, 32 bits for 32-bit programs.
#define SMB_IOC_GETMOUNTUID32 0x80047501
#define SMB_IOC_GETMOUNTUID 0x80027501

// The automounter's time-out: an unsigned long natively.
#define AUTOFS_IOC_SETTIMEOUT32 0xC0049364
#define AUTOFS_IOC_SETTIMEOUT 0xC0089364

// Digital video decoders.
#define VIDEO_GET_EVENT 0x80206F1C
#define VIDEO_STILLPICTURE 0x40106F1E
#define VIDEO_SET_SPU_PALETTE 0x40106F33

struct video_event32 {
	int32_t type;
	int32_t timestamp;
	uint32_t u[3];
};
struct video_event {
	int32_t type;
	native_s64 timestamp;
	uint32_t u[4];
};
struct video_still_picture32 {
	uint32_t iFrame;
	int32_t size;
};
struct video_still_picture {
	native_u64 iFrame;
	int32_t size;
};
struct video_spu_palette32 {
	uint32_t length;
	uint32_t palette;
};
struct video_spu_palette {
	uint32_t length;
	native_u64 palette;
};
COMPAT_DEV_ABI_ASSERT(sizeof(struct video_event32) == 20 && sizeof(struct video_event) == 32);
COMPAT_DEV_ABI_ASSERT(sizeof(struct video_still_picture) == 16 && sizeof(struct video_spu_palette) == 16);

// The parallel printer's time-out, a time value.
#define LPSETTIMEOUT 0x060F

struct lp_timeval32 {
	int32_t tv_sec, tv_usec;
};
struct lp_timeval {
	native_s64 tv_sec, tv_usec;
};
