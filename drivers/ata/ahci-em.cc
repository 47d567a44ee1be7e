// AHCI beside the command path: drive-bay LED messages with a software
// activity LED, aggressive link power management and the host's
// diagnostic attributes.
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/iomap.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "drivers/ata/ahci.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "libahci."
int ahci_em_messages = 1;
EXPORT_SYMBOL(ahci_em_messages);
module_param_named(ahci_em_messages, ahci_em_messages, int, 0444);

void ahci_set_em_messages(ahci_host_priv *hpriv, ata_port_info *pi)
{
	if (ahci_em_messages != 1 || !(hpriv->cap & HOST_CAP_EMS))
		return;
	u32 em_ctl = rd(hpriv->mmio, HOST_EM_CTL);
	if (!(em_ctl & EM_CTL_LED))
		return;
	hpriv->em_loc = rd(hpriv->mmio, HOST_EM_LOC);
	hpriv->em_offset = (hpriv->em_loc >> 16) * 4;
	pi->flags |= ATA_FLAG_EM;
	if (!(em_ctl & EM_CTL_ALHD))
		pi->flags |= ATA_FLAG_SW_ACTIVITY;
}
EXPORT_SYMBOL(ahci_set_em_messages);

int ahci_reset_em(ata_host *host)
{
	auto *hpriv = (ahci_host_priv *)host->private_data;
	u32 em_ctl = rd(hpriv->mmio, HOST_EM_CTL);
	if (em_ctl & (EM_CTL_TM | EM_CTL_RST))
		return -EINVAL;
	wr(hpriv->mmio, HOST_EM_CTL, em_ctl | EM_CTL_RST);
	return 0;
}
EXPORT_SYMBOL(ahci_reset_em);

void ahci_em_port_init(ata_port *ap)
{
	if (ap->flags & ATA_FLAG_EM)
		ap->em_message_type = ahci_em_messages;
}

// The size sent, -EINVAL for a slot past the last, -EBUSY while a message is in flight.
[[nodiscard]] static ssize_t ahci_transmit_led_message(ata_port *ap, u32 state, ssize_t size)
{
	ahci_port_priv *pp = pp_of(ap);
	ahci_host_priv *hpriv = pp->hpriv;
	unsigned int pmp = (state & EM_MSG_LED_PMP_SLOT) >> 8;
	if (pmp >= EM_MAX_SLOTS)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	u32 em_ctl = rd(hpriv->mmio, HOST_EM_CTL);
	if (em_ctl & EM_CTL_TM) {
		spin_unlock_irqrestore(ap->lock, flags);
		return -EBUSY;
	}
	u8 *buf = (u8 *)hpriv->mmio + hpriv->em_offset;
	wr(buf, 0, 0x400);	/* LED message: 4 bytes, no data */
	wr(buf, 4, (state & ~EM_MSG_LED_HBA_PORT) | ap->port_index);
	pp->led_slots[pmp].led_value = state;
	wr(hpriv->mmio, HOST_EM_CTL, em_ctl | EM_CTL_TM);
	spin_unlock_irqrestore(ap->lock, flags);
	return size;
}

static void ahci_sw_activity_blink(unsigned long data)
{
	auto *ap = (ata_port *)data;
	ahci_led_slot *emp = &pp_of(ap)->led_slots[0];
	u32 led_message = (u32)(emp->led_value & EM_MSG_LED_VALUE) | ap->port_index;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	if (emp->activity != emp->activity_seen) {
		emp->activity_seen = emp->activity;
		u32 activity_led_state = led_message & EM_MSG_LED_VALUE_ON;
		activity_led_state ^= EM_MSG_LED_VALUE_ON;
		led_message &= ~EM_MSG_LED_VALUE_ACTIVITY;
		led_message |= activity_led_state;
		mod_timer(&emp->timer, jiffies + msecs_to_jiffies(100));
	} else {
		led_message &= ~EM_MSG_LED_VALUE_ACTIVITY;
		if (emp->activity_policy == 2)
			led_message |= EM_MSG_LED_VALUE_ON;
	}
	spin_unlock_irqrestore(ap->lock, flags);
	(void)ahci_transmit_led_message(ap, led_message, 4);
}

// Port lock held.
void ahci_sw_activity(ata_port *ap)
{
	if (!(ap->flags & ATA_FLAG_SW_ACTIVITY) || !(ap->link_flags & ATA_LFLAG_SW_ACTIVITY))
		return;
	ahci_led_slot *emp = &pp_of(ap)->led_slots[0];
	emp->activity++;
	if (!timer_pending(&emp->timer))
		mod_timer(&emp->timer, jiffies + msecs_to_jiffies(10));
}

// At port start: the blink timers, once.
void ahci_init_sw_activity(ata_port *ap)
{
	for (ahci_led_slot &emp : pp_of(ap)->led_slots) {
		emp.activity = emp.activity_seen = 0;
		setup_timer(&emp.timer, ahci_sw_activity_blink, (unsigned long)ap);
	}
}

// Whenever the port (re)starts: the LEDs as they were before, and software
// blinking where it was asked for.
void ahci_restore_leds(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	if (ap->flags & ATA_FLAG_EM) {
		for (int i = 0; i < 5; i++) {
			if (ahci_transmit_led_message(ap, (u32)pp->led_slots[0].led_value, 4) != -EBUSY)
				break;
			msleep(1);
		}
	}
	if (ap->flags & ATA_FLAG_SW_ACTIVITY) {
		ahci_led_slot &emp = pp->led_slots[0];
		emp.activity = emp.activity_seen = 0;
		if (emp.activity_policy)
			ap->link_flags |= ATA_LFLAG_SW_ACTIVITY;
	}
}

ssize_t ahci_led_show(ata_port *ap, char *buf)
{
	// One link per port here: the host link.
	return snprintf(buf, 32, "%lx\n", pp_of(ap)->led_slots[0].led_value);
}

ssize_t ahci_led_store(ata_port *ap, const char *buf, size_t size)
{
	char *end;
	u32 state = (u32)simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	unsigned int pmp = (state & EM_MSG_LED_PMP_SLOT) >> 8;
	if (pmp >= EM_MAX_SLOTS)
		return -EINVAL;
	// Software drives the activity LED itself.
	if (pp_of(ap)->led_slots[pmp].activity_policy)
		state &= ~EM_MSG_LED_VALUE_ACTIVITY;
	return ahci_transmit_led_message(ap, state, (ssize_t)size);
}

ssize_t ahci_activity_store(ata_device *dev, unsigned int policy)
{
	ata_port *ap = dev->ap;
	ahci_led_slot *emp = &pp_of(ap)->led_slots[0];
	u32 port_led_state = (u32)emp->led_value;
	if (policy == 0) {
		ap->link_flags &= ~ATA_LFLAG_SW_ACTIVITY;
		port_led_state &= EM_MSG_LED_VALUE & ~EM_MSG_LED_VALUE_ACTIVITY;
		port_led_state |= ap->port_index;
		(void)ahci_transmit_led_message(ap, port_led_state, 4);
	} else {
		ap->link_flags |= ATA_LFLAG_SW_ACTIVITY;
		if (policy == 2) {
			port_led_state &= EM_MSG_LED_VALUE & ~EM_MSG_LED_VALUE_ACTIVITY;
			port_led_state |= ap->port_index | EM_MSG_LED_VALUE_ON;
			(void)ahci_transmit_led_message(ap, port_led_state, 4);
		}
	}
	emp->activity_policy = policy;
	return 0;
}

ssize_t ahci_activity_show(ata_device *dev, char *buf)
{
	return snprintf(buf, 16, "%u\n", pp_of(dev->ap)->led_slots[0].activity_policy);
}

void ahci_disable_alpm(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	void *pm = pp->port_mmio;
	u32 cmd = rd(pm, PORT_CMD);
	cmd &= ~(PORT_CMD_ASP | PORT_CMD_ALPE | PORT_CMD_ICC_MASK);
	cmd |= PORT_CMD_ICC_ACTIVE;
	wr(pm, PORT_CMD, cmd);
	(void)rd(pm, PORT_CMD);
	msleep(10);
	wr(pm, PORT_IRQ_STAT, PORT_IRQ_PHYRDY);
	wr(pm, PORT_SCR_ERR, 0x50000);
	pp->hpriv->flags &= ~AHCI_HF_NO_HOTPLUG;
	pp->irq_mask |= PORT_IRQ_PHYRDY;
	wr(pm, PORT_IRQ_MASK, pp->irq_mask);
}

int ahci_enable_alpm(ata_port *ap, unsigned int policy)
{
	ahci_port_priv *pp = pp_of(ap);
	void *pm = pp->port_mmio;
	if (!(pp->hpriv->cap & HOST_CAP_SALP))
		return -EINVAL;
	bool slumber;
	switch (policy) {
	case ATA_LPM_UNKNOWN:
	case ATA_LPM_MAX_POWER:
		ahci_disable_alpm(ap);
		return 0;
	case ATA_LPM_MIN_POWER:
		slumber = true;
		break;
	case ATA_LPM_MED_POWER:
		slumber = false;
		break;
	default:
		return -EINVAL;
	}
	// The link's own power changes would look like hot-plug events.
	pp->irq_mask &= ~PORT_IRQ_PHYRDY;
	wr(pm, PORT_IRQ_MASK, pp->irq_mask);
	pp->hpriv->flags |= AHCI_HF_NO_HOTPLUG;
	u32 cmd = rd(pm, PORT_CMD) | PORT_CMD_ALPE;
	if (slumber)
		cmd |= PORT_CMD_ASP;
	wr(pm, PORT_CMD, cmd);
	(void)rd(pm, PORT_CMD);
	return 0;
}

static ata_port *attr_port(device *dev) { return *(ata_port **)shost_priv((Scsi_Host *)dev_get_drvdata(dev)); }

static ssize_t ahci_show_host_caps(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 16, "%x\n", pp_of(attr_port(dev))->hpriv->cap);
}
static DEVICE_ATTR(ahci_host_caps, 0444, ahci_show_host_caps, nullptr);

static ssize_t ahci_show_host_cap2(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 16, "%x\n", pp_of(attr_port(dev))->hpriv->cap2);
}
static DEVICE_ATTR(ahci_host_cap2, 0444, ahci_show_host_cap2, nullptr);

static ssize_t ahci_show_host_version(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 16, "%x\n", rd(pp_of(attr_port(dev))->hpriv->mmio, HOST_VERSION));
}
static DEVICE_ATTR(ahci_host_version, 0444, ahci_show_host_version, nullptr);

static ssize_t ahci_show_port_cmd(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 16, "%x\n", rd(pp_of(attr_port(dev))->port_mmio, PORT_CMD));
}
static DEVICE_ATTR(ahci_port_cmd, 0444, ahci_show_port_cmd, nullptr);

static ssize_t ahci_show_errors(device *dev, device_attribute *, char *buf)
{
	const ahci_host_priv *hpriv = pp_of(attr_port(dev))->hpriv;
	ssize_t len = 0;
	for (u64 n : hpriv->serror_count)
		len += snprintf(buf + len, PAGE_SIZE - (size_t)len, "%llu\n", (unsigned long long)n);
	return len;
}
static DEVICE_ATTR(ahci_errors, 0444, ahci_show_errors, nullptr);

const device_attribute *const ahci_shost_attrs[] = {
	&dev_attr_link_power_management_policy,
	&dev_attr_em_message_type,
	&dev_attr_em_message,
	&dev_attr_ahci_host_caps,
	&dev_attr_ahci_host_cap2,
	&dev_attr_ahci_host_version,
	&dev_attr_ahci_port_cmd,
	&dev_attr_ahci_errors,
	nullptr,
};

const device_attribute *const ahci_sdev_attrs[] = {
	&dev_attr_sw_activity,
	&dev_attr_unload_heads,
	nullptr,
};
