#pragma once
// The wireless-extensions interface shared with user programs: the ioctl
// commands 0x8B00-0x8BFF, their 32-byte request, the records they carry,
// the events and a wireless driver's statistics record. Plain C.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define SIOCIWFIRST 0x8B00
#define SIOCIWLAST 0x8BFF
#define SIOCIWFIRSTPRIV 0x8BE0
#define SIOCSIWCOMMIT 0x8B00
#define SIOCGIWNAME 0x8B01
#define SIOCSIWNWID 0x8B02
#define SIOCGIWNWID 0x8B03
#define SIOCSIWFREQ 0x8B04
#define SIOCGIWFREQ 0x8B05
#define SIOCSIWMODE 0x8B06
#define SIOCGIWMODE 0x8B07
#define SIOCGIWRANGE 0x8B0B
#define SIOCGIWPRIV 0x8B0D
#define SIOCGIWSTATS 0x8B0F
#define SIOCSIWSPY 0x8B10
#define SIOCGIWSPY 0x8B11
#define SIOCSIWTHRSPY 0x8B12
#define SIOCGIWTHRSPY 0x8B13
#define SIOCSIWAP 0x8B14
#define SIOCGIWAP 0x8B15
#define SIOCGIWSCAN 0x8B19
#define SIOCSIWESSID 0x8B1A
#define SIOCGIWESSID 0x8B1B
#define SIOCSIWNICKN 0x8B1C
#define SIOCGIWNICKN 0x8B1D
#define SIOCSIWRATE 0x8B20
#define SIOCSIWENCODE 0x8B2A
#define SIOCGIWENCODE 0x8B2B
#define SIOCSIWGENIE 0x8B30
#define SIOCSIWENCODEEXT 0x8B34
#define SIOCGIWENCODEEXT 0x8B35
#define SIOCSIWPMKSA 0x8B36

// Events a driver raises beside the command numbers.
#define IWEVFIRST 0x8C00
#define IWEVTXDROP 0x8C00
#define IWEVQUAL 0x8C01
#define IWEVCUSTOM 0x8C02
#define IWEVREGISTERED 0x8C03
#define IWEVEXPIRED 0x8C04
#define IWEVGENIE 0x8C05
#define IWEVMICHAELMICFAILURE 0x8C06
#define IWEVASSOCREQIE 0x8C07
#define IWEVASSOCRESPIE 0x8C08
#define IWEVPMKIDCAND 0x8C09

#define IW_IS_SET(cmd) (!((cmd) & 0x1))
#define IW_IS_GET(cmd) ((cmd) & 0x1)

#define IW_ESSID_MAX_SIZE 32
#define IW_MAX_SPY 8
#define WIRELESS_EXT 22

// Argument words of private commands.
#define IW_PRIV_TYPE_MASK 0x7000
#define IW_PRIV_TYPE_NONE 0x0000
#define IW_PRIV_TYPE_BYTE 0x1000
#define IW_PRIV_TYPE_CHAR 0x2000
#define IW_PRIV_TYPE_INT 0x4000
#define IW_PRIV_TYPE_FLOAT 0x5000
#define IW_PRIV_TYPE_ADDR 0x6000
#define IW_PRIV_SIZE_FIXED 0x0800
#define IW_PRIV_SIZE_MASK 0x07FF

// Quality updated bits.
#define IW_QUAL_QUAL_UPDATED 0x01
#define IW_QUAL_LEVEL_UPDATED 0x02
#define IW_QUAL_NOISE_UPDATED 0x04
#define IW_QUAL_ALL_UPDATED 0x07
#define IW_QUAL_DBM 0x08

struct iw_sockaddr {
	unsigned short sa_family;
	char sa_data[14];
};

// A user buffer counted in tokens of the command's size.
struct iw_point {
	void *pointer;
	unsigned short length;
	unsigned short flags;
};
#ifdef __LP64__
static_assert(sizeof(struct iw_point) == 16, "wireless abi");
#else
// A 32-bit program's own record is the 32-bit form.
static_assert(sizeof(struct iw_point) == 8, "wireless abi");
#endif

struct iw_param {
	int value;
	unsigned char fixed;
	unsigned char disabled;
	unsigned short flags;
};

struct iw_freq {
	int m;
	short e;
	unsigned char i;
	unsigned char flags;
};

struct iw_quality {
	unsigned char qual;
	unsigned char level;
	unsigned char noise;
	unsigned char updated;
};

// Packets discarded, by reason.
struct iw_discarded {
	unsigned int nwid;
	unsigned int code; // undecryptable
	unsigned int fragment;
	unsigned int retries;
	unsigned int misc;
};

struct iw_missed {
	unsigned int beacon;
};

struct iw_statistics {
	unsigned short status;
	struct iw_quality qual;
	struct iw_discarded discard;
	struct iw_missed miss;
};

static_assert(sizeof(struct iw_statistics) == 32, "wireless abi");

union iwreq_data {
	char name[16];
	struct iw_point essid;
	struct iw_param nwid;
	struct iw_freq freq;
	struct iw_param sens;
	struct iw_param bitrate;
	struct iw_param txpower;
	struct iw_param rts;
	struct iw_param frag;
	unsigned int mode;
	struct iw_param retry;
	struct iw_point encoding;
	struct iw_param power;
	struct iw_quality qual;
	struct iw_sockaddr ap_addr;
	struct iw_sockaddr addr;
	struct iw_param param;
	struct iw_point data;
};
static_assert(sizeof(union iwreq_data) == 16, "wireless abi");

struct iwreq {
	char ifr_name[16];
	union iwreq_data u;
};
static_assert(sizeof(struct iwreq) == 32, "wireless abi");

// A private command's description (SIOCGIWPRIV answers these).
struct iw_priv_args {
	unsigned int cmd;
	unsigned short set_args;
	unsigned short get_args;
	char name[16];
};
static_assert(sizeof(struct iw_priv_args) == 24, "wireless abi");

// The spy threshold record of SIOCSIWTHRSPY / SIOCGIWTHRSPY.
struct iw_thrspy {
	struct iw_sockaddr addr;
	struct iw_quality qual;
	struct iw_quality low;
	struct iw_quality high;
};
static_assert(sizeof(struct iw_thrspy) == 28, "wireless abi");

// An event as routing netlink carries it: length and command, then the
// argument (for pointer events its length and flags), then the data.
struct iw_event {
	unsigned short len;
	unsigned short cmd;
	union iwreq_data u;
};

// The 32-bit form of a pointer argument.
struct compat_iw_point {
	unsigned int pointer;
	unsigned short length;
	unsigned short flags;
};
static_assert(sizeof(struct compat_iw_point) == 8, "wireless abi");

