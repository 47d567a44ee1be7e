#pragma once
// Device settings requests (SIOCETHTOOL): the command numbers, the records
// exchanged with user space (C and C++), and, for the kernel, the driver
// operations with their generic defaults.
#include "vorix/types.h"
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define ETHTOOL_GSET 0x01
#define ETHTOOL_SSET 0x02
#define ETHTOOL_GDRVINFO 0x03
#define ETHTOOL_GREGS 0x04
#define ETHTOOL_GWOL 0x05
#define ETHTOOL_SWOL 0x06
#define ETHTOOL_GMSGLVL 0x07
#define ETHTOOL_SMSGLVL 0x08
#define ETHTOOL_NWAY_RST 0x09
#define ETHTOOL_GLINK 0x0a
#define ETHTOOL_GEEPROM 0x0b
#define ETHTOOL_SEEPROM 0x0c
#define ETHTOOL_GCOALESCE 0x0e
#define ETHTOOL_SCOALESCE 0x0f
#define ETHTOOL_GRINGPARAM 0x10
#define ETHTOOL_SRINGPARAM 0x11
#define ETHTOOL_GPAUSEPARAM 0x12
#define ETHTOOL_SPAUSEPARAM 0x13
#define ETHTOOL_GRXCSUM 0x14
#define ETHTOOL_SRXCSUM 0x15
#define ETHTOOL_GTXCSUM 0x16
#define ETHTOOL_STXCSUM 0x17
#define ETHTOOL_GSG 0x18
#define ETHTOOL_SSG 0x19
#define ETHTOOL_TEST 0x1a
#define ETHTOOL_GSTRINGS 0x1b
#define ETHTOOL_PHYS_ID 0x1c
#define ETHTOOL_GSTATS 0x1d
#define ETHTOOL_GTSO 0x1e
#define ETHTOOL_STSO 0x1f
#define ETHTOOL_GPERMADDR 0x20
#define ETHTOOL_GUFO 0x21
#define ETHTOOL_SUFO 0x22
#define ETHTOOL_GGSO 0x23
#define ETHTOOL_SGSO 0x24
#define ETHTOOL_GFLAGS 0x25
#define ETHTOOL_SFLAGS 0x26
#define ETHTOOL_GPFLAGS 0x27
#define ETHTOOL_SPFLAGS 0x28
#define ETHTOOL_GRXFH 0x29
#define ETHTOOL_SRXFH 0x2a
#define ETHTOOL_GGRO 0x2b
#define ETHTOOL_SGRO 0x2c
#define ETHTOOL_GRXRINGS 0x2d
#define ETHTOOL_GRXCLSRLCNT 0x2e
#define ETHTOOL_GRXCLSRULE 0x2f
#define ETHTOOL_GRXCLSRLALL 0x30
#define ETHTOOL_SRXCLSRLDEL 0x31
#define ETHTOOL_SRXCLSRLINS 0x32
#define ETHTOOL_FLASHDEV 0x33

#define ETH_SS_TEST 0
#define ETH_SS_STATS 1
#define ETH_SS_PRIV_FLAGS 2
#define ETH_FLAG_LRO 0x8000
#define ETH_GSTRING_LEN 32
#define ETHTOOL_FLASH_MAX_FILENAME 128
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01

struct ethtool_value {
	u32 cmd;
	u32 data;
};

struct ethtool_cmd {
	u32 cmd;
	u32 supported;
	u32 advertising;
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 reserved2;
	u32 lp_advertising;
	u32 reserved[2];
};

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char reserved1[32];
	char reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};

struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	u8 data[];
};

struct ethtool_wolinfo {
	u32 cmd;
	u32 supported;
	u32 wolopts;
	u8 sopass[6];
	u8 pad[2];
};

struct ethtool_coalesce {
	u32 cmd;
	u32 fields[22];
};

struct ethtool_ringparam {
	u32 cmd;
	u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
	u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};

struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};

struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	u32 offset;
	u32 len;
	u8 data[];
};

struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
	u64 data[];
};

struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	u32 len;
	u8 data[];
};

struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
	u64 data[];
};

struct ethtool_perm_addr {
	u32 cmd;
	u32 size;
	u8 data[];
};

struct ethtool_rx_flow_spec {
	u32 flow_type;
	u8 h_u[52];
	u8 m_u[52];
	u64 ring_cookie;
	u32 location;
};

struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	u64 data;
	struct ethtool_rx_flow_spec fs;
	u32 rule_cnt;
	u32 rule_locs[];
};

struct ethtool_flash {
	u32 cmd;
	u32 region;
	char data[ETHTOOL_FLASH_MAX_FILENAME];
};

static_assert(sizeof(struct ethtool_value) == 8, "ethtool_value");
static_assert(sizeof(struct ethtool_cmd) == 44, "ethtool_cmd");
static_assert(sizeof(struct ethtool_drvinfo) == 196, "ethtool_drvinfo");
static_assert(sizeof(struct ethtool_regs) == 12, "ethtool_regs");
static_assert(sizeof(struct ethtool_wolinfo) == 20, "ethtool_wolinfo");
static_assert(sizeof(struct ethtool_coalesce) == 92, "ethtool_coalesce");
static_assert(sizeof(struct ethtool_ringparam) == 36, "ethtool_ringparam");
static_assert(sizeof(struct ethtool_pauseparam) == 16, "ethtool_pauseparam");
static_assert(sizeof(struct ethtool_eeprom) == 16, "ethtool_eeprom");
static_assert(sizeof(struct ethtool_test) == 16, "ethtool_test");
static_assert(sizeof(struct ethtool_gstrings) == 12, "ethtool_gstrings");
static_assert(sizeof(struct ethtool_stats) == 8, "ethtool_stats");
static_assert(sizeof(struct ethtool_perm_addr) == 8, "ethtool_perm_addr");
static_assert(sizeof(struct ethtool_flash) == 136, "ethtool_flash");

#if defined(__cplusplus) && defined(__KERNEL__)
#include "vorix/compiler.h"

struct net_device;
struct net;

struct ethtool_ops {
	int (*get_settings)(net_device *, ethtool_cmd *);
	int (*set_settings)(net_device *, ethtool_cmd *);
	void (*get_drvinfo)(net_device *, ethtool_drvinfo *);
	int (*get_regs_len)(net_device *);
	void (*get_regs)(net_device *, ethtool_regs *, void *);
	void (*get_wol)(net_device *, ethtool_wolinfo *);
	int (*set_wol)(net_device *, ethtool_wolinfo *);
	u32 (*get_msglevel)(net_device *);
	void (*set_msglevel)(net_device *, u32);
	int (*nway_reset)(net_device *);
	u32 (*get_link)(net_device *);
	int (*get_eeprom_len)(net_device *);
	int (*get_eeprom)(net_device *, ethtool_eeprom *, u8 *);
	int (*set_eeprom)(net_device *, ethtool_eeprom *, u8 *);
	int (*get_coalesce)(net_device *, ethtool_coalesce *);
	int (*set_coalesce)(net_device *, ethtool_coalesce *);
	void (*get_ringparam)(net_device *, ethtool_ringparam *);
	int (*set_ringparam)(net_device *, ethtool_ringparam *);
	void (*get_pauseparam)(net_device *, ethtool_pauseparam *);
	int (*set_pauseparam)(net_device *, ethtool_pauseparam *);
	u32 (*get_rx_csum)(net_device *);
	int (*set_rx_csum)(net_device *, u32);
	u32 (*get_tx_csum)(net_device *);
	int (*set_tx_csum)(net_device *, u32);
	u32 (*get_sg)(net_device *);
	int (*set_sg)(net_device *, u32);
	u32 (*get_tso)(net_device *);
	int (*set_tso)(net_device *, u32);
	void (*self_test)(net_device *, ethtool_test *, u64 *);
	void (*get_strings)(net_device *, u32 stringset, u8 *);
	int (*phys_id)(net_device *, u32);
	void (*get_ethtool_stats)(net_device *, ethtool_stats *, u64 *);
	int (*begin)(net_device *);
	void (*complete)(net_device *);
	u32 (*get_ufo)(net_device *);
	int (*set_ufo)(net_device *, u32);
	u32 (*get_flags)(net_device *);
	int (*set_flags)(net_device *, u32);
	u32 (*get_priv_flags)(net_device *);
	int (*set_priv_flags)(net_device *, u32);
	int (*get_sset_count)(net_device *, int);
	int (*self_test_count)(net_device *);
	int (*get_stats_count)(net_device *);
	int (*get_rxnfc)(net_device *, ethtool_rxnfc *, void *);
	int (*set_rxnfc)(net_device *, ethtool_rxnfc *);
	int (*flash_device)(net_device *, ethtool_flash *);
	int (*get_ext_stats)(net_device *, void *area);
};
static_assert(sizeof(ethtool_ops) == 47 * sizeof(void *), "ethtool_ops");

__BEGIN_C
[[nodiscard]] int dev_ethtool(struct net *net, void *ifr);
u32 ethtool_op_get_link(net_device *dev);
u32 ethtool_op_get_rx_csum(net_device *dev);
u32 ethtool_op_get_tx_csum(net_device *dev);
int ethtool_op_set_tx_csum(net_device *dev, u32 data);
int ethtool_op_set_tx_hw_csum(net_device *dev, u32 data);
int ethtool_op_set_tx_ipv6_csum(net_device *dev, u32 data);
u32 ethtool_op_get_sg(net_device *dev);
int ethtool_op_set_sg(net_device *dev, u32 data);
u32 ethtool_op_get_tso(net_device *dev);
int ethtool_op_set_tso(net_device *dev, u32 data);
u32 ethtool_op_get_ufo(net_device *dev);
int ethtool_op_set_ufo(net_device *dev, u32 data);
u32 ethtool_op_get_flags(net_device *dev);
int ethtool_op_set_flags(net_device *dev, u32 data);
__END_C
#endif
