// The controller's capabilities as saved at probe, before any reset: what
// the registers say, corrected by the board's known faults and port maps.
#include "vorix/bug.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/export.h"
#include "vorix/iomap.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "drivers/ata/ahci.h"

extern "C" void ahci_enable_ahci(void *mmio)
{
	u32 ctl = rd(mmio, HOST_CTL);
	if (ctl & HOST_AHCI_EN)
		return;
	// Some controllers take the bit only on a later write.
	for (int i = 0; i < 5; i++) {
		ctl |= HOST_AHCI_EN;
		wr(mmio, HOST_CTL, ctl);
		ctl = rd(mmio, HOST_CTL);
		if (ctl & HOST_AHCI_EN)
			return;
		msleep(10);
	}
	// Nothing more to try: what follows finds out how badly it went.
	WARN_ON_AT(true, "drivers/ata/ahci-config.cc", __LINE__);
}

extern "C" void ahci_save_initial_config(device *dev, ahci_host_priv *hpriv, unsigned int force_port_map,
					 unsigned int mask_port_map)
{
	void *mmio = hpriv->mmio;
	ahci_enable_ahci(mmio);
	u32 cap = rd(mmio, HOST_CAP);
	u32 port_map = rd(mmio, HOST_PORTS_IMPL);
	hpriv->saved_cap = cap;
	hpriv->saved_port_map = port_map;
	u32 vers = rd(mmio, HOST_VERSION);
	u32 cap2 = (vers >> 16) > 1 || ((vers >> 16) == 1 && (vers & 0xffff) >= 0x200) ? rd(mmio, HOST_CAP2) : 0;
	hpriv->saved_cap2 = cap2;
	const char *dn = dev_driver_string(dev), *name = dev_name(dev);
	// What the board is known to do wrong overrides what it claims.
	if (hpriv->flags & AHCI_HF_32BIT_ONLY && cap & HOST_CAP_64) {
		printk(KERN_INFO "%s %s: controller can't do 64bit DMA, forcing 32bit\n", dn, name);
		cap &= ~HOST_CAP_64;
	}
	if (hpriv->flags & AHCI_HF_NO_NCQ && cap & HOST_CAP_NCQ) {
		printk(KERN_INFO "%s %s: controller can't do NCQ, turning off CAP_NCQ\n", dn, name);
		cap &= ~HOST_CAP_NCQ;
	}
	if (!(cap & HOST_CAP_NCQ) && hpriv->flags & AHCI_HF_FORCE_NCQ) {
		printk(KERN_INFO "%s %s: controller can do NCQ, turning on CAP_NCQ\n", dn, name);
		cap |= HOST_CAP_NCQ;
	}
	if (hpriv->flags & AHCI_HF_NO_PMP && cap & HOST_CAP_PMP) {
		printk(KERN_INFO "%s %s: controller can't do PMP, turning off CAP_PMP\n", dn, name);
		cap &= ~HOST_CAP_PMP;
	}
	if (hpriv->flags & AHCI_HF_NO_SNTF && cap & HOST_CAP_SNTF) {
		printk(KERN_INFO "%s %s: controller can't do SNTF, turning off CAP_SNTF\n", dn, name);
		cap &= ~HOST_CAP_SNTF;
	}
	if (force_port_map && port_map != force_port_map) {
		printk(KERN_INFO "%s %s: forcing port_map 0x%x -> 0x%x\n", dn, name, port_map, force_port_map);
		port_map = force_port_map;
	}
	if (mask_port_map) {
		printk(KERN_ERR "%s %s: masking port_map 0x%x -> 0x%x\n", dn, name, port_map, port_map & mask_port_map);
		port_map &= mask_port_map;
	}
	unsigned int n_ports = (cap & 0x1f) + 1;
	if (port_map && (unsigned int)__builtin_popcount(port_map) > n_ports) {
		printk(KERN_WARNING "%s %s: implemented port map (0x%x) contains more ports than nr_ports (%u), "
				    "using nr_ports\n",
		       dn, name, port_map, n_ports);
		port_map = 0;
	}
	if (!port_map) {
		port_map = n_ports >= 32 ? ~0u : (1u << n_ports) - 1;
		printk(KERN_WARNING "%s %s: forcing PORTS_IMPL to 0x%x\n", dn, name, port_map);
		hpriv->saved_port_map = port_map;
	}
	hpriv->cap = cap;
	hpriv->cap2 = cap2;
	hpriv->port_map = port_map;
}
EXPORT_SYMBOL(ahci_save_initial_config);
