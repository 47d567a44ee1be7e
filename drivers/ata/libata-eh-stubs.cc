// Recovery until the full reset and revalidation arrive: a frozen port or a
// link asking for any action gets the hard-reset ladder, nothing more.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"

namespace {
struct recover_ctx {
	ata_link *link;
	ata_reset_fn_t hardreset;
	unsigned int class_;
};

int recover_reset(void *arg, unsigned long deadline)
{
	auto *c = static_cast<recover_ctx *>(arg);
	c->class_ = ATA_DEV_NONE;
	int err = c->hardreset(c->link, &c->class_, msecs_to_jiffies(deadline));
	// A different device behind the link is not the one the midlayer knows.
	if (!err && c->class_ != c->link->ap->device[0].class_)
		err = -ENODEV;
	return err;
}

unsigned long recover_now(void *) { return jiffies_to_msecs(jiffies); }
void recover_sleep(void *, unsigned int ms) { msleep(ms); }
void recover_freeze(void *arg) { ata_eh_freeze_port(static_cast<recover_ctx *>(arg)->link->ap); }

void recover_lower_speed(void *arg)
{
	ata_port *ap = static_cast<recover_ctx *>(arg)->link->ap;
	if (ap->sata_spd > 1)
		ap->spd_limit = ap->sata_spd - 1;
}

constexpr ata_reset_ladder_ops recover_ladder_ops = {
	.reset = recover_reset,
	.now = recover_now,
	.sleep = recover_sleep,
	.freeze = recover_freeze,
	.lower_speed = recover_lower_speed,
};
}

extern "C" int ata_eh_recover(ata_port *ap, ata_prereset_fn_t, ata_reset_fn_t, ata_reset_fn_t hardreset,
			      ata_postreset_fn_t, ata_link **r_failed_link)
{
	ata_link *link = &ap->link;
	ata_eh_context *ehc = &link->eh_ctx;
	// Without revalidation, a reset stands in for every action asked for.
	unsigned int wanted = ehc->info.action;
	for (unsigned int da : ehc->info.dev_action)
		wanted |= da;
	if (!wanted && !ata_port_is_frozen(ap))
		return 0;
	int err = -EOPNOTSUPP;
	if (hardreset) {
		ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
		ata_eh_freeze_port(ap);
		recover_ctx ctx = {link, hardreset, ATA_DEV_NONE};
		err = ata_eh_reset_ladder(ap->print_id, &recover_ladder_ops, &ctx);
		ehc->classes[0] = ctx.class_;
	}
	ata_eh_thaw_port(ap);
	if (err) {
		printk(KERN_ERR "ata%u: reset failed, giving up\n", ap->print_id);
		if (r_failed_link)
			*r_failed_link = link;
		return err;
	}
	ehc->info.flags |= ATA_EHI_DID_HARDRESET;
	ata_eh_done(link, nullptr, ATA_EH_ALL_ACTIONS | ATA_EH_PERDEV_MASK);
	return 0;
}
