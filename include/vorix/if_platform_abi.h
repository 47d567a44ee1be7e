#pragma once
// The platform's per-device socket requests and the statistics record one
// of them writes. Plain C: shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define SIOC_PLAT_OPQINDEX 0x8939 /* set the opaque index (joins the discovery group in VRF 2) */
#define SIOC_PLAT_ATTR1 0x893a	  /* set platform attribute 1 */
#define SIOC_PLAT_ATTR2 0x893b	  /* set platform attribute 2 */
#define SIOC_PLAT_GVRFID 0x893c	  /* the device's namespace VRF identifier */
#define SIOC_PLAT_GOPQINDEX 0x893d /* the opaque index */
#define SIOC_PLAT_STATS 0x893e	  /* copy the statistics record to ifr_data */
#define SIOC_PLAT_PUNT 0x893f	  /* set punt-to-diverter */

struct tamek_dev_stats {
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned int counters[17]; /* rx_errors .. tx_window_errors, low 32 bits */
	unsigned int flags;	   /* as the flags request reports them */
	unsigned char ext[40];	   /* the driver's own, zero without */
};
static_assert(sizeof(struct tamek_dev_stats) == 144, "tamek_dev_stats");
static_assert(__builtin_offsetof(struct tamek_dev_stats, flags) == 100, "tamek_dev_stats flags");
