#pragma once
// AHCI registers, the per-port DMA area and the host's record.
#include "vorix/iomap.h"
#include "vorix/libata.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct pci_dev;

enum {
	AHCI_MAX_PORTS = 32,
	AHCI_MAX_PRD = 168,		/* the hosts' sg_tablesize */
	AHCI_CMD_SLOT_SZ = 32,
	AHCI_CMD_LIST_SZ = AHCI_CMD_SLOT_SZ * ATA_MAX_QUEUE,
	AHCI_RX_FIS_SZ = 256,
	AHCI_CMD_TBL_HDR_SZ = 0x80,
	AHCI_CMD_TBL_CDB = 0x40,
	AHCI_CMD_TBL_SZ = AHCI_CMD_TBL_HDR_SZ + AHCI_MAX_PRD * 16,
	AHCI_PORT_PRIV_DMA_SZ = AHCI_CMD_LIST_SZ + AHCI_RX_FIS_SZ + AHCI_CMD_TBL_SZ * ATA_MAX_QUEUE,
	AHCI_MAX_PRD_BYTES = 4 * 1024 * 1024,

	// Global registers.
	HOST_CAP = 0x00,
	HOST_CTL = 0x04,
	HOST_IRQ_STAT = 0x08,
	HOST_PORTS_IMPL = 0x0c,
	HOST_VERSION = 0x10,
	HOST_EM_LOC = 0x1c,
	HOST_EM_CTL = 0x20,
	HOST_CAP2 = 0x24,
	HOST_CAP_EMS = 1 << 6,
	HOST_CAP_SALP = 1 << 26,
	EM_CTL_TM = 1 << 8,
	EM_CTL_RST = 1 << 9,
	EM_CTL_LED = 1 << 16,
	EM_CTL_ALHD = 1 << 26,
	EM_MSG_LED_HBA_PORT = 0xf,
	EM_MSG_LED_PMP_SLOT = 0xff00,
	EM_MSG_LED_VALUE = 0xffff0000,
	EM_MSG_LED_VALUE_ACTIVITY = 0x70000,
	EM_MSG_LED_VALUE_ON = 0x10000,
	EM_MAX_SLOTS = 8,
	AHCI_HF_NO_NCQ = 1 << 0,
	AHCI_HF_IGNORE_IFS = 1 << 1,
	AHCI_HF_IGNORE_SERR_INTERNAL = 1 << 2,
	AHCI_HF_32BIT_ONLY = 1 << 3,
	AHCI_HF_MARVELL_PATA = 1 << 4,
	AHCI_HF_NO_MSI = 1 << 5,
	AHCI_HF_NO_PMP = 1 << 6,
	AHCI_HF_SECT255 = 1 << 8,
	AHCI_HF_FORCE_NCQ = 1 << 9,
	AHCI_HF_NO_SNTF = 1 << 12,
	AHCI_HF_NO_HOTPLUG = 1 << 7,
	ATA_LFLAG_SW_ACTIVITY = 0x80,
	HOST_RESET = 1 << 0,
	HOST_IRQ_EN = 1 << 1,
	HOST_AHCI_EN = 1u << 31,
	HOST_CAP_NCQ = 1 << 30,
	HOST_CAP_SNTF = 1 << 29,
	HOST_CAP_CLO = 1 << 24,
	HOST_CAP_SSS = 1 << 27,
	HOST_CAP_PMP = 1 << 17,
	AHCI_HF_NO_SUSPEND = 1 << 10,
	AHCI_HF_SRST_TIMEOUT_OFFLINE = 1 << 11,
	HOST_CAP_64 = 1u << 31,

	// Port registers, from 0x100 + 0x80 × port.
	PORT_LST_ADDR = 0x00,
	PORT_LST_ADDR_HI = 0x04,
	PORT_FIS_ADDR = 0x08,
	PORT_FIS_ADDR_HI = 0x0c,
	PORT_IRQ_STAT = 0x10,
	PORT_IRQ_MASK = 0x14,
	PORT_CMD = 0x18,
	PORT_TFDATA = 0x20,
	PORT_SIG = 0x24,
	PORT_SCR_STAT = 0x28,
	PORT_SCR_CTL = 0x2c,
	PORT_SCR_ERR = 0x30,
	PORT_SCR_ACT = 0x34,
	PORT_CMD_ISSUE = 0x38,
	PORT_SCR_NTF = 0x3c,

	PORT_IRQ_COLD_PRES = 1u << 31,
	PORT_IRQ_TF_ERR = 1 << 30,
	PORT_IRQ_HBUS_ERR = 1 << 29,
	PORT_IRQ_HBUS_DATA_ERR = 1 << 28,
	PORT_IRQ_IF_ERR = 1 << 27,
	PORT_IRQ_IF_NONFATAL = 1 << 26,
	PORT_IRQ_OVERFLOW = 1 << 24,
	PORT_IRQ_BAD_PMP = 1 << 23,
	PORT_IRQ_PHYRDY = 1 << 22,
	PORT_IRQ_CONNECT = 1 << 6,
	PORT_IRQ_SDB_FIS = 1 << 3,
	PORT_IRQ_UNK_FIS = 1 << 4,
	PORT_IRQ_DMAS_FIS = 1 << 2,
	PORT_IRQ_PIOS_FIS = 1 << 1,
	PORT_IRQ_D2H_REG_FIS = 1 << 0,
	PORT_IRQ_FREEZE = PORT_IRQ_HBUS_ERR | PORT_IRQ_IF_ERR | PORT_IRQ_CONNECT | PORT_IRQ_PHYRDY |
			  PORT_IRQ_UNK_FIS | PORT_IRQ_BAD_PMP,
	PORT_IRQ_ERROR = PORT_IRQ_FREEZE | PORT_IRQ_TF_ERR | PORT_IRQ_HBUS_DATA_ERR,
	DEF_PORT_IRQ = PORT_IRQ_ERROR | PORT_IRQ_SDB_FIS | PORT_IRQ_DMAS_FIS | PORT_IRQ_PIOS_FIS |
		       PORT_IRQ_D2H_REG_FIS,

	PORT_CMD_START = 1 << 0,
	PORT_CMD_SPIN_UP = 1 << 1,
	PORT_CMD_POWER_ON = 1 << 2,
	PORT_CMD_CLO = 1 << 3,
	PORT_CMD_FIS_RX = 1 << 4,
	PORT_CMD_ATAPI = 1 << 24,
	PORT_CMD_FIS_ON = 1 << 14,
	PORT_CMD_LIST_ON = 1 << 15,
	PORT_CMD_PMP = 1 << 17,
	PORT_CMD_ALPE = 1 << 26,
	PORT_CMD_ASP = 1 << 27,
	PORT_CMD_ICC_MASK = 0xfu << 28,
	PORT_CMD_ICC_ACTIVE = 1 << 28,

	// Command header bits.
	AHCI_CMD_ATAPI = 1 << 5,
	AHCI_CMD_PREFETCH = 1 << 7,
	AHCI_CMD_WRITE = 1 << 6,
	AHCI_CMD_RESET = 1 << 8,
	AHCI_CMD_CLR_BUSY = 1 << 10,

	RX_FIS_D2H_REG = 0x40,
	RX_FIS_SDB = 0x58,
	RX_FIS_UNK = 0x60,
};

struct ahci_cmd_hdr {
	u32 opts;
	u32 status;
	u32 tbl_addr;
	u32 tbl_addr_hi;
	u32 reserved[4];
};
static_assert(sizeof(ahci_cmd_hdr) == AHCI_CMD_SLOT_SZ);

struct ahci_sg {
	u32 addr;
	u32 addr_hi;
	u32 reserved;
	u32 flags_size;
};
static_assert(sizeof(ahci_sg) == 16);

struct ahci_host_priv;

// The drive-bay LED state of one link.
struct ahci_led_slot {
	unsigned int activity_policy;	/* 0 off, 1 blink (off when idle), 2 blink (on when idle) */
	timer_list timer;
	unsigned long activity_seen;
	unsigned long activity;
	unsigned long led_value;
};

struct ahci_port_priv {
	ahci_host_priv *hpriv;
	ata_port *ap;
	u32 irq_mask;
	ahci_led_slot led_slots[EM_MAX_SLOTS];
	void *port_mmio;
	ahci_cmd_hdr *cmd_slot;
	dma_addr_t cmd_slot_dma;
	u8 *rx_fis;
	dma_addr_t rx_fis_dma;
	u8 *cmd_tbl;
	dma_addr_t cmd_tbl_dma;
	void *mem;
	dma_addr_t mem_dma;
};

struct ahci_host_priv {
	pci_dev *pdev;
	void *mmio;
	u32 cap;
	u32 cap2;
	u32 port_map;
	u32 flags;		/* AHCI_HF_* */
	u32 em_loc;
	unsigned int em_offset;	/* of the message buffer, from ABAR */
	u64 serror_count[32];
	// What the firmware left in the registers a controller reset may clear.
	u32 saved_cap;
	u32 saved_cap2;
	u32 saved_port_map;
	unsigned int pm_event;	/* of the last suspend, for the resume */
};

// Register access at base + reg, and a port's driver record.
static inline u32 rd(void *base, unsigned int reg) { return ioread32((u8 *)base + reg); }
static inline void wr(void *base, unsigned int reg, u32 v) { iowrite32(v, (u8 *)base + reg); }
static inline ahci_port_priv *pp_of(ata_port *ap) { return (ahci_port_priv *)ap->private_data; }

__BEGIN_C
extern ata_port_operations ahci_ops;
// Board variants of ahci_ops and their resets.
extern ata_port_operations ahci_vt8251_ops;
extern ata_port_operations ahci_p5wdh_ops;
extern ata_port_operations ahci_sb600_ops;
[[nodiscard]] int ahci_vt8251_hardreset(ata_link *link, unsigned int *classes, unsigned long deadline);
[[nodiscard]] int ahci_p5wdh_hardreset(ata_link *link, unsigned int *classes, unsigned long deadline);
[[nodiscard]] int ahci_sb600_softreset(ata_link *link, unsigned int *classes, unsigned long deadline);
int ahci_interrupt(int irq, void *cookie);
// Port interrupts off, and back on with what came in meanwhile cleared.
void ahci_freeze(ata_port *ap);
void ahci_thaw(ata_port *ap);
struct device;
void ahci_save_initial_config(device *dev, ahci_host_priv *hpriv, unsigned int force_port_map,
			      unsigned int mask_port_map);
void ahci_enable_ahci(void *mmio);
[[nodiscard]] int ahci_reset_controller(ata_host *host);
// The PCI driver's power hooks (PM_EVENT_* for the suspend).
[[nodiscard]] int ahci_pci_device_suspend(pci_dev *pdev, int event);
[[nodiscard]] int ahci_pci_device_resume(pci_dev *pdev);
void ahci_init_controller(ata_host *host);
void ahci_print_info(ata_host *host, const char *scc_s);
// Link resets and the command engine (ahci-reset.cc).
[[nodiscard]] int ahci_scr_read(ata_link *link, unsigned int sc_reg, u32 *val);
[[nodiscard]] int ahci_scr_write(ata_link *link, unsigned int sc_reg, u32 val);
[[nodiscard]] int ahci_stop_engine(ata_port *ap);
void ahci_start_engine(ata_port *ap);
[[nodiscard]] int ahci_kick_engine(ata_port *ap);
void ahci_post_internal_cmd(ata_queued_cmd *qc);
[[nodiscard]] int ahci_check_ready(ata_link *link);
unsigned int ahci_dev_classify(ata_port *ap);
[[nodiscard]] int ahci_do_softreset(ata_link *link, unsigned int *class_, unsigned int pmp, unsigned long deadline,
				    int (*check_ready)(ata_link *link));
[[nodiscard]] int ahci_softreset(ata_link *link, unsigned int *classes, unsigned long deadline);
[[nodiscard]] int ahci_hardreset(ata_link *link, unsigned int *classes, unsigned long deadline);
void ahci_postreset(ata_link *link, unsigned int *classes);
// Enclosure LEDs (ahci-em.cc): the port template gains the enclosure flags
// when the host announces LED messages; the reset is 0, or -EINVAL while a
// transmit or a reset is under way.
void ahci_set_em_messages(ahci_host_priv *hpriv, ata_port_info *pi);
[[nodiscard]] int ahci_reset_em(ata_host *host);
// A port that sends LED messages says which kind in "em_message_type".
void ahci_em_port_init(ata_port *ap);
// "libahci.ahci_em_messages" and "libahci.ignore_sss".
extern int ahci_em_messages;
extern int ahci_ignore_sss;
extern const scsi_host_template ahci_sht;
__END_C

// Link power management and the host attributes (ahci-em.cc).
void ahci_sw_activity(ata_port *ap);
void ahci_init_sw_activity(ata_port *ap);
void ahci_restore_leds(ata_port *ap);
void ahci_disable_alpm(ata_port *ap);
[[nodiscard]] int ahci_enable_alpm(ata_port *ap, unsigned int policy);
ssize_t ahci_led_show(ata_port *ap, char *buf);
[[nodiscard]] ssize_t ahci_led_store(ata_port *ap, const char *buf, size_t size);
ssize_t ahci_activity_show(ata_device *dev, char *buf);
ssize_t ahci_activity_store(ata_device *dev, unsigned int policy);
struct device_attribute;
extern const device_attribute *const ahci_shost_attrs[];
extern const device_attribute *const ahci_sdev_attrs[];
