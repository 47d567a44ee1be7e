// Link reset and recovery over a scripted port: the reset method chosen and
// its follow-up, the ladder of deadlines, classification, device tries and
// disabling, probe trials, unit attentions, revalidation's comparison and
// the protected area. The clock is ours: msleep advances it.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/spinlock.h"

namespace {

const u8 UNIT_ATTENTION_KEY = 6;

struct ResetCall {
	char kind;		/* 'p' prereset, 's' softreset, 'h' hardreset */
	unsigned long budget;	/* deadline - now, ms */
	unsigned int spd_limit;	/* link limit when called */
};

struct Script {
	std::vector<int> hard_rc, soft_rc, pre_rc;
	unsigned int hard_class = ATA_DEV_UNKNOWN, soft_class = ATA_DEV_ATA;
	std::vector<ResetCall> calls;
	// IDENTIFY answers, in order; past the end: success.
	std::vector<int> read_id_rc;
	int read_id_calls = 0;
	std::vector<unsigned int> exec_err;	/* internal command err_masks, in order */
	std::vector<u8> exec_feature;		/* error register of each answer */
	std::vector<ata_taskfile> exec_tf;	/* what was sent */
	u64 native_max = 0;			/* READ NATIVE MAX's address answer */
	u8 park_answer = 0xc4;			/* LBA low after IDLE IMMEDIATE */
	std::vector<u32> sctl_written;
	unsigned int sense_err = 0;	/* REQUEST SENSE's answer */
	int sense_calls = 0, offline_calls = 0, configure_calls = 0, set_mode_calls = 0;
	int freeze = 0, thaw = 0;
	std::string events;
	std::vector<unsigned int> dnxfer;	/* transfer-mask selectors asked for */
	static void freeze_on_read_id(ata_device *dev) { dev->ap->state_flags |= ATA_PFLAG_FROZEN; }
	u16 ident[ATA_ID_WORDS];	/* what IDENTIFY returns */
};
Script *S;

u32 scr[5];

int next(std::vector<int> &v, size_t &i, int dfl)
{
	return i < v.size() ? v[i++] : dfl;
}
size_t hard_i, soft_i, pre_i, exec_i;
int forced_limits;
extern "C" void ata_force_link_limits(ata_port *) { forced_limits++; }

int fake_scr_read(ata_link *, unsigned int reg, u32 *val)
{
	if (reg > 4)
		return -EINVAL;
	*val = scr[reg];
	return 0;
}

int fake_scr_write(ata_link *, unsigned int reg, u32 val)
{
	if (reg > 4)
		return -EINVAL;
	if (reg == SCR_CONTROL)
		S->sctl_written.push_back(val);
	if (reg == SCR_ERROR)
		scr[reg] &= ~val;
	else if (reg != SCR_STATUS)
		scr[reg] = val;
	return 0;
}

int fake_prereset(ata_link *link, unsigned long deadline)
{
	S->calls.push_back({'p', deadline - jiffies, link->ap->spd_limit});
	S->events += "p";
	return next(S->pre_rc, pre_i, 0);
}

int fake_hardreset(ata_link *link, unsigned int *classes, unsigned long deadline)
{
	S->calls.push_back({'h', deadline - jiffies, link->ap->spd_limit});
	S->events += "h";
	int rc = next(S->hard_rc, hard_i, 0);
	if (!rc)
		classes[0] = S->hard_class;
	// A failed try used its whole budget.
	if (rc && rc != -EAGAIN)
		jiffies = jiffies + 1000;
	return rc;
}

int fake_softreset(ata_link *link, unsigned int *classes, unsigned long deadline)
{
	S->calls.push_back({'s', deadline - jiffies, link->ap->spd_limit});
	S->events += "s";
	int rc = next(S->soft_rc, soft_i, 0);
	if (!rc)
		classes[0] = S->soft_class;
	return rc;
}

void fake_postreset(ata_link *, unsigned int *) { S->events += "P"; }
void fake_freeze(ata_port *) { S->freeze++; }
void fake_thaw(ata_port *) { S->thaw++; }

void fake_error_handler(ata_port *) {}

const ata_port_operations fake_ops = {
	.prereset = fake_prereset,
	.softreset = fake_softreset,
	.hardreset = fake_hardreset,
	.postreset = fake_postreset,
	.error_handler = fake_error_handler,
	.freeze = fake_freeze,
	.thaw = fake_thaw,
	.scr_read = fake_scr_read,
	.scr_write = fake_scr_write,
};

void put_string(u16 *id, unsigned int word, unsigned int words, const char *s)
{
	char buf[64];
	memset(buf, ' ', sizeof(buf));
	memcpy(buf, s, strlen(s));
	for (unsigned int i = 0; i < words; i++)
		id[word + i] = (u16)((u8)buf[2 * i] << 8 | (u8)buf[2 * i + 1]);
}

// An LBA48 disk of n sectors, with the words a protected area needs.
void make_id(u16 *id, u64 n, const char *model, const char *serial)
{
	memset(id, 0, ATA_ID_WORDS * 2);
	id[49] = 0x200;
	id[83] = 0x4400;
	id[87] = 0x4000;
	id[82] = 0x400;
	id[85] = 0x400;
	id[60] = (u16)n;
	id[61] = (u16)(n >> 16);
	for (int i = 0; i < 4; i++)
		id[100 + i] = (u16)(n >> (16 * i));
	put_string(id, 27, 20, model);
	put_string(id, 10, 10, serial);
}

struct Fixture : testing::Test {
	Script script;
	spinlock_t lock;
	ata_port ap;
	u8 sector[ATA_SECT_SIZE];

	void SetUp() override
	{
		script = Script();
		S = &script;
		hard_i = soft_i = pre_i = exec_i = 0;
		jiffies = 100000;
		memset(&ap, 0, sizeof(ap));
		spin_lock_init(&lock);
		ap.lock = &lock;
		ap.ops = &fake_ops;
		ap.flags = ATA_FLAG_SATA;
		ap.log_id = 1;
		ap.sector_buf = sector;
		ap.link.ap = &ap;
		ap.link.device[0].ap = &ap;
		ap.link.device[0].class_ = ATA_DEV_ATA;
		scr[SCR_STATUS] = 0x123;	/* 3.0 Gbps, online */
		ap.sata_spd = 2;
		scr[SCR_CONTROL] = 0x300;
		make_id(script.ident, 8192, "QEMU HARDDISK", "QM00001");
		memcpy(ap.link.device[0].id, script.ident, sizeof(script.ident));
		ap.link.device[0].n_sectors = 8192;
		host_log_take();
	}
	int recover()
	{
		ata_link *failed = nullptr;
		return ata_eh_recover(&ap, fake_ops.prereset, fake_ops.softreset, fake_ops.hardreset, fake_ops.postreset,
				      &failed);
	}
	int reset(int classify = 0)
	{
		return ata_eh_reset(&ap.link, classify, fake_ops.prereset, fake_ops.softreset, fake_ops.hardreset,
				    fake_ops.postreset);
	}
};

} // namespace

extern "C" {
void msleep(unsigned int ms) { jiffies = jiffies + ms; }
}
namespace {
// A park request arriving during EH's wait: the hook runs at that point.
void (*park_wait_hook)(void);
ata_port *hook_port;
void park_again()
{
	hook_port->link.device[0].park_until = jiffies + 5000;
	hook_port->link.eh_request.dev_action[0] |= ATA_EH_PARK;
}
}
extern "C" {
unsigned long wait_for_completion_timeout(completion *, unsigned long timeout)
{
	if (park_wait_hook) {
		void (*hook)(void) = park_wait_hook;
		park_wait_hook = nullptr;
		jiffies = jiffies + timeout / 2;
		hook();
		return timeout - timeout / 2;
	}
	jiffies = jiffies + timeout;
	return 0;
}
unsigned int ioread32(void *addr) { return *(volatile u32 *)addr; }
unsigned int ata_exec_internal(ata_device *, ata_taskfile *tf, const u8 *, int, void *, unsigned int, unsigned long)
{
	S->exec_tf.push_back(*tf);
	size_t i = exec_i++;
	unsigned int err = i < S->exec_err.size() ? S->exec_err[i] : 0;
	u8 feature = i < S->exec_feature.size() ? S->exec_feature[i] : 0;
	if (!err && (tf->command == ATA_CMD_READ_NATIVE_MAX_EXT || tf->command == ATA_CMD_READ_NATIVE_MAX)) {
		u64 a = S->native_max;
		tf->lba_low = (u8)a;
		tf->lba_mid = (u8)(a >> 8);
		tf->lba_high = (u8)(a >> 16);
		tf->prev_lba_low = (u8)(a >> 24);
		tf->prev_lba_mid = (u8)(a >> 32);
		tf->prev_lba_high = (u8)(a >> 40);
		if (!(tf->flags & ATA_TFLAG_LBA48))
			tf->device = (u8)(0x40 | ((a >> 24) & 0xf));
	}
	if (tf->command == ATA_CMD_IDLEIMMEDIATE)
		tf->lba_low = S->park_answer;
	tf->feature = feature;
	return err;
}
int ata_dev_read_id(ata_device *dev, unsigned int *p_class, unsigned int, u16 *id)
{
	S->events += "I";
	int rc = S->read_id_calls < (int)S->read_id_rc.size() ? S->read_id_rc[S->read_id_calls] : 0;
	S->read_id_calls++;
	// Nobody answered: the command timed out and froze the port.
	if (rc == -ENOENT)
		S->freeze_on_read_id(dev);
	if (!rc) {
		memcpy(id, S->ident, sizeof(S->ident));
		if (*p_class == ATA_DEV_UNKNOWN)
			*p_class = ATA_DEV_ATA;
	}
	return rc;
}
int ata_dev_configure(ata_device *dev)
{
	S->configure_calls++;
	S->events += "C";
	dev->n_sectors = ata_id_n_sectors(dev->id);
	return ata_hpa_resize(dev, dev->ap->link.eh_ctx.info.flags & ATA_EHI_PRINTINFO);
}
int ata_do_set_mode(ata_link *, ata_device **)
{
	S->set_mode_calls++;
	S->events += "M";
	return 0;
}
int ata_down_xfermask_limit(ata_device *, unsigned int sel)
{
	S->dnxfer.push_back(sel);
	return 0;
}
// The EH run's primitives, as small as recovery needs them.
void ata_eh_freeze_port(ata_port *ap)
{
	ap->state_flags |= ATA_PFLAG_FROZEN;
	ap->ops->freeze(ap);
}
void ata_eh_thaw_port(ata_port *ap)
{
	ap->state_flags &= ~ATA_PFLAG_FROZEN;
	ap->ops->thaw(ap);
}
void ata_eh_about_to_do(ata_link *link, ata_device *dev, unsigned int action)
{
	if (dev)
		link->eh_request.dev_action[dev->devno] &= ~action;
	else
		link->eh_request.action &= ~action;
}
void ata_eh_done(ata_link *link, ata_device *dev, unsigned int action)
{
	if (dev) {
		link->eh_ctx.info.dev_action[dev->devno] &= ~action;
		return;
	}
	link->eh_ctx.info.action &= ~action;
	for (unsigned int &da : link->eh_ctx.info.dev_action)
		da &= ~action;
}
void ata_dev_disable(ata_device *dev)
{
	if (!ata_dev_enabled(dev))
		return;
	dev->class_++;
	ata_ering_clear(&dev->error_ring);
}
// One step below the speed the link runs at, or to the limit given.
int sata_down_spd_limit(ata_link *link, u32 spd_limit)
{
	ata_port *ap = link->ap;
	unsigned int cur = ap->spd_limit && ap->spd_limit < ap->sata_spd ? ap->spd_limit : ap->sata_spd;
	unsigned int lim = spd_limit ? spd_limit : cur - 1;
	if (cur <= 1 || lim >= cur)
		return -EINVAL;
	ap->spd_limit = lim;
	return 0;
}
void ata_acpi_on_disable(ata_device *) {}
void ata_force_cbl(ata_port *) {}
void ata_lpm_schedule(ata_port *, unsigned int) {}
unsigned int ata_dev_set_feature(ata_device *, u8 enable, u8 feature)
{
	S->events += "F" + std::to_string(enable) + "/" + std::to_string(feature);
	return 0;
}
int ata_scsi_offline_dev(ata_device *dev)
{
	S->offline_calls++;
	S->events += "O";
	return dev->sdev != nullptr;
}
void ata_scsi_schedule_rescan(ata_port *) { S->events += "R"; }
unsigned int atapi_eh_request_sense(ata_device *, u8 *, u8)
{
	S->sense_calls++;
	return S->sense_err;
}
}

// A hardreset that needs a follow-up gets exactly one softreset in the same
// try, which classifies the device; a link that may not be softreset does not.
// At registration the speed SControl carries becomes the port's limit
// unless a lower one is set; the forced limits follow for the host link.
TEST_F(Fixture, LinkSpeedFromSControlAtRegistration)
{
	const struct {
		u32 scontrol;
		unsigned int limit_before, limit_after;
	} cases[] = {
		{0x300, 0, 0}, {0x310, 0, 1}, {0x320, 0, 2}, {0x320, 1, 1}, {0x330, 2, 2}, {0x310, 3, 1},
	};
	for (const auto &c : cases) {
		scr[SCR_CONTROL] = c.scontrol;
		ap.spd_limit = c.limit_before;
		forced_limits = 0;
		EXPECT_EQ(sata_link_init_spd(&ap.link), 0);
		EXPECT_EQ(ap.spd_limit, c.limit_after) << std::hex << c.scontrol << " limit " << c.limit_before;
		EXPECT_EQ(forced_limits, 1);
	}
	// A parallel port has no SControl: only the forced flags apply.
	ap.flags = 0;
	ap.spd_limit = 0;
	forced_limits = 0;
	EXPECT_EQ(sata_link_init_spd(&ap.link), -EOPNOTSUPP);
	EXPECT_EQ(forced_limits, 1);
}

TEST_F(Fixture, HardresetFollowUpSoftreset)
{
	script.hard_rc = {-EAGAIN};
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(reset(1), 0);
	EXPECT_EQ(script.events, "phsP");
	EXPECT_EQ(ap.link.eh_ctx.classes[0], (unsigned int)ATA_DEV_ATA);
	EXPECT_TRUE(ap.link.eh_ctx.info.action & ATA_EH_REVALIDATE);
	EXPECT_TRUE(ap.link.eh_ctx.info.flags & ATA_EHI_DID_HARDRESET);
	EXPECT_EQ(ap.state_flags & (ATA_PFLAG_RESETTING | ATA_PFLAG_FROZEN), 0u);
	std::string log = host_log_take();
	EXPECT_NE(log.find("ata1: hard resetting link\n"), std::string::npos) << log;
}

TEST_F(Fixture, HardresetFollowUpWithoutSoftreset)
{
	script.hard_rc = {-EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN};
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(ata_eh_reset(&ap.link, 1, fake_prereset, nullptr, fake_hardreset, fake_postreset), -EINVAL);
	EXPECT_EQ(script.events, "phhhh");
	EXPECT_NE(host_log_take().find("follow-up softreset required but no softreset avaliable"), std::string::npos);
}

// Every try fails: the deadlines follow the ladder, the link goes down a
// speed before the last one, and recovery gives up.
TEST_F(Fixture, HardresetFailsEveryTry)
{
	script.hard_rc = {-EIO, -EIO, -EIO, -EIO};
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(recover(), -EIO);
	std::vector<ResetCall> hard;
	for (const ResetCall &c : script.calls)
		if (c.kind == 'h')
			hard.push_back(c);
	ASSERT_EQ(hard.size(), 4u);
	const unsigned long ladder[] = {10000, 10000, 35000, 5000};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(hard[i].budget, ladder[i]) << i;
	EXPECT_EQ(hard[2].spd_limit, 0u);
	EXPECT_EQ(hard[3].spd_limit, 1u);	/* one below the 3.0 Gbps the link ran at */
	std::string log = host_log_take();
	EXPECT_NE(log.find("ata1: reset failed (errno=-5), retrying in 9 secs\n"), std::string::npos) << log;
	EXPECT_NE(log.find("ata1: reset failed (errno=-5), retrying in 34 secs\n"), std::string::npos) << log;
	EXPECT_NE(log.find("ata1: reset failed, giving up\n"), std::string::npos) << log;
	EXPECT_EQ(script.read_id_calls, 0);
}

// A second reset in one run waits until 5 s after the first.
TEST_F(Fixture, ResetCoolDown)
{
	const struct {
		const char *name;
		unsigned int flags;
		unsigned long ago, waited;
	} cases[] = {
		{"first reset of the run", 0, 1000, 0},
		{"one second after a reset", ATA_EHI_DID_HARDRESET, 1000, 4000},
		{"six seconds after a reset", ATA_EHI_DID_SOFTRESET, 6000, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		script.hard_class = ATA_DEV_ATA;
		ap.link.eh_ctx.info.action = ATA_EH_RESET;
		ap.link.eh_ctx.info.flags = c.flags;
		ap.link.eh_ctx.last_reset = jiffies - c.ago;
		unsigned long before = jiffies;
		EXPECT_EQ(reset(), 0);
		EXPECT_EQ(jiffies - before, c.waited);
	}
}

// After a reset a sleeping device is awake, and the link's flags may say
// what is attached: with no reset method, an ATA device is assumed.
TEST_F(Fixture, ClassesTheLinkAssumes)
{
	const struct {
		const char *name;
		unsigned int lflags;
		bool methods;
		unsigned int cls;
	} cases[] = {
		{"no reset method", 0, false, ATA_DEV_ATA},
		{"assumed SEMB", ATA_LFLAG_ASSUME_SEMB, true, ATA_DEV_SEMB_UNSUP},
		{"assumed ATA over what the reset found", ATA_LFLAG_ASSUME_ATA, true, ATA_DEV_ATA},
		{"nothing assumed", 0, true, ATA_DEV_ATAPI},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		ap.link_flags = c.lflags;
		ap.link.device[0].flags |= ATA_DFLAG_SLEEPING;
		script.hard_class = ATA_DEV_ATAPI;
		ap.link.eh_ctx.info.action = ATA_EH_RESET;
		EXPECT_EQ(ata_eh_reset(&ap.link, 0, fake_prereset, c.methods ? fake_softreset : nullptr,
				       c.methods ? fake_hardreset : nullptr, fake_postreset),
			  0);
		EXPECT_EQ(ap.link.eh_ctx.classes[0], c.cls);
		EXPECT_EQ(ap.link.device[0].flags & ATA_DFLAG_SLEEPING, 0u);
		EXPECT_EQ(host_log_take().find("ata1: no reset method available, skipping reset\n") != std::string::npos,
			  !c.methods);
	}
}

// A try that fails with a broken pipe sends the next one at a lower speed;
// other failures keep the speed until the last try.
TEST_F(Fixture, BrokenPipeLowersTheSpeedAtOnce)
{
	const struct {
		int rc;
		unsigned int second_limit;
	} cases[] = {{-EPIPE, 1}, {-EIO, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rc);
		SetUp();
		script.hard_rc = {c.rc, 0};
		script.hard_class = ATA_DEV_ATA;
		ap.link.eh_ctx.info.action = ATA_EH_RESET;
		EXPECT_EQ(reset(), 0);
		std::vector<unsigned int> limits;
		for (const ResetCall &call : script.calls)
			if (call.kind == 'h')
				limits.push_back(call.spd_limit);
		EXPECT_EQ(limits, (std::vector<unsigned int>{0, c.second_limit}));
	}
}

// Prereset says the port is disabled: no reset, nothing found, no error.
TEST_F(Fixture, PresetNoentSkipsReset)
{
	script.pre_rc = {-ENOENT};
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(reset(), 0);
	EXPECT_EQ(script.events, "p");
	EXPECT_EQ(ap.link.eh_ctx.classes[0], (unsigned int)ATA_DEV_NONE);
	EXPECT_EQ(ap.link.eh_ctx.info.action & ATA_EH_RESET, 0u);
	EXPECT_NE(host_log_take().find("ata1: port disabled. ignoring.\n"), std::string::npos);
}

// The classes the reset reports are checked against the link.
TEST_F(Fixture, ClassificationAgainstLink)
{
	struct Case {
		const char *name;
		u32 sstatus;
		unsigned int found;
		int classify;
		const char *events;
		unsigned int cls;
		const char *message;
	} cases[] = {
		{"online, unknown: retried", 0x123, ATA_DEV_UNKNOWN, 1, "phPhP", ATA_DEV_NONE,
		 "ata1: link online but 1 devices misclassified, retrying\n"},
		{"online, unknown, nobody asked", 0x123, ATA_DEV_UNKNOWN, 0, "phP", ATA_DEV_NONE,
		 "link online but device misclassifed"},
		{"offline, ATA found", 0x0, ATA_DEV_ATA, 1, "phP", ATA_DEV_NONE, "link offline, clearing class 1 to NONE"},
		{"online, ATAPI", 0x113, ATA_DEV_ATAPI, 1, "phP", ATA_DEV_ATAPI, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		scr[SCR_STATUS] = c.sstatus;
		script.hard_class = c.found;
		if (c.found == ATA_DEV_UNKNOWN && c.classify)
			script.hard_rc = {0, 0, 0, 0};
		ap.link.eh_ctx.info.action = ATA_EH_RESET;
		// The retry of a misclassified link is the last try of a short ladder.
		int rc = reset(c.classify);
		std::string log = host_log_take();
		if (c.classify && c.found == ATA_DEV_UNKNOWN) {
			EXPECT_EQ(script.events.substr(0, 5), c.events);
			EXPECT_NE(log.find("device detection might fail"), std::string::npos) << log;
		} else {
			EXPECT_EQ(script.events, c.events);
		}
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(ap.link.eh_ctx.classes[0], c.cls);
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		}
		EXPECT_EQ(ap.sata_spd, (c.sstatus >> 4) & 0xf);
	}
}

// Revalidation failing with -ENODEV: the last try comes at a lower speed,
// then the device is disabled and probed afresh, with new tries.
TEST_F(Fixture, RevalidationNodevThenFreshProbe)
{
	script.hard_class = ATA_DEV_ATA;
	script.read_id_rc = {-ENODEV, -ENODEV};
	ap.link.eh_ctx.info.action = ATA_EH_REVALIDATE;
	EXPECT_EQ(recover(), 0);
	// revalidate, fail; reset, revalidate, fail; disabled, probed: reset, identify, configure, modes.
	EXPECT_EQ(script.events, "IphPIOphPICM");
	// The retry's reset runs at the lower speed; the fresh probe starts
	// again from the limit the port was registered with.
	std::vector<unsigned int> hard_limits;
	for (const ResetCall &c : script.calls)
		if (c.kind == 'h')
			hard_limits.push_back(c.spd_limit);
	EXPECT_EQ(hard_limits, (std::vector<unsigned int>{1, 0}));
	EXPECT_EQ(ap.spd_limit, 0u);
	EXPECT_TRUE(ap.link.eh_ctx.info.probe_devs & 1);
	EXPECT_TRUE(ap.link.eh_ctx.probed_mask & 1);
	EXPECT_EQ(ap.link.device[0].class_, (unsigned int)ATA_DEV_ATA);
	EXPECT_EQ(ap.link.eh_ctx.tries[0], ATA_EH_DEV_TRIES);
	// A successful IDENTIFY forgets the failed probes.
	EXPECT_EQ(ata_ering_top(&ap.link.device[0].error_ring), nullptr);
	std::string log = host_log_take();
	EXPECT_NE(log.find("ata1.00: revalidation failed (errno=-19)\n"), std::string::npos) << log;
}

// Tries per device: 3, or 1 with the no-retry flag; -EIO keeps the device
// until its tries are used, -EAGAIN costs none.
TEST_F(Fixture, TriesBeforeDisable)
{
	struct Case {
		unsigned int lflags;
		std::vector<int> rc;
		int identifies;
		bool enabled;
	} cases[] = {
		{0, {-EIO, -EIO}, 3, true},
		{0, {-EIO, -EIO, -EIO}, 3, false},
		{ATA_LFLAG_NO_RETRY, {-EIO}, 1, false},
		{0, {-EAGAIN, -EAGAIN, -EIO, -EIO}, 5, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.lflags << "/" << c.rc.size());
		SetUp();
		ap.link_flags = c.lflags;
		script.hard_class = ATA_DEV_ATA;
		script.read_id_rc = c.rc;
		ap.link.eh_ctx.info.action = ATA_EH_REVALIDATE;
		EXPECT_EQ(recover(), 0);
		EXPECT_EQ(script.read_id_calls, c.identifies);
		EXPECT_EQ(ata_dev_enabled(&ap.link.device[0]), c.enabled);
		// Not in the probe mask: a disabled device stays so.
		EXPECT_EQ(ap.link.eh_ctx.probed_mask, 0u);
	}
}

// An empty link still gets the reset it asked for; without a request, or
// once reset and still empty, recovery leaves it alone.
TEST_F(Fixture, EmptyLinkResetOnlyWhenAsked)
{
	for (unsigned int asked : {ATA_EH_RESET, ATA_EH_SOFTRESET, ATA_EH_HARDRESET, 0}) {
		SCOPED_TRACE(asked);
		SetUp();
		ap.link.device[0].class_ = ATA_DEV_NONE;
		script.hard_class = ATA_DEV_NONE;
		ap.link.eh_ctx.info.action = asked;
		EXPECT_EQ(recover(), 0);
		EXPECT_EQ(script.events, asked ? "phP" : "");
		EXPECT_EQ(script.read_id_calls, 0);
	}
}

// A device down to its last try also drops a PIO mode, unless it is at PIO0.
TEST_F(Fixture, LastTryLowersThePioMode)
{
	const struct {
		u8 pio_mode;
		std::vector<unsigned int> dnxfer;
	} cases[] = {{XFER_PIO_4, {ATA_DNXFER_PIO}}, {XFER_PIO_0, {}}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pio_mode);
		SetUp();
		ap.link.device[0].pio_mode = c.pio_mode;
		script.hard_class = ATA_DEV_ATA;
		script.read_id_rc = {-ENODEV};
		ap.link.eh_ctx.info.action = ATA_EH_REVALIDATE;
		EXPECT_EQ(recover(), 0);
		EXPECT_EQ(script.dnxfer, c.dnxfer);
	}
}

// A device that used up its tries on a link gone offline is also detached.
TEST_F(Fixture, DisabledOnAnOfflineLinkIsDetached)
{
	scr[SCR_STATUS] = 0;
	script.hard_class = ATA_DEV_NONE;
	ap.link.eh_ctx.info.action = ATA_EH_REVALIDATE;
	EXPECT_EQ(recover(), 0);
	EXPECT_FALSE(ata_dev_enabled(&ap.link.device[0]));
	EXPECT_EQ(script.offline_calls, 1);
	EXPECT_EQ(script.read_id_calls, 0);
}

int prereset_needs_no_reset(ata_link *link, unsigned long)
{
	S->events += "p";
	link->eh_ctx.info.action &= ~ATA_EH_RESET;
	return 0;
}

// Prereset may find that the link needs no reset: none is done, nothing
// is classified and a frozen port is thawed.
TEST_F(Fixture, PresetDropsTheReset)
{
	ap.state_flags |= ATA_PFLAG_FROZEN;
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(ata_eh_reset(&ap.link, 1, prereset_needs_no_reset, fake_softreset, fake_hardreset, fake_postreset), 0);
	EXPECT_EQ(script.events, "p");
	EXPECT_EQ(ap.link.eh_ctx.classes[0], (unsigned int)ATA_DEV_NONE);
	EXPECT_FALSE(ata_port_is_frozen(&ap));
	EXPECT_EQ(ap.state_flags & ATA_PFLAG_RESETTING, 0u);
}

// A device found and configured is news for SCSI's hot-plug work.
TEST_F(Fixture, NewDeviceIsForScsi)
{
	ap.link.device[0].class_ = ATA_DEV_UNKNOWN;
	script.hard_class = ATA_DEV_ATA;
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(recover(), 0);
	EXPECT_EQ(script.configure_calls, 1);
	EXPECT_EQ(ap.link.device[0].class_, (unsigned int)ATA_DEV_ATA);
	EXPECT_TRUE(ap.state_flags & ATA_PFLAG_SCSI_HOTPLUG);
}

// IDENTIFY that reached no device: the slot is ignored and the port thawed.
TEST_F(Fixture, IdentifyOfNobodyIsIgnored)
{
	ap.link.device[0].class_ = ATA_DEV_UNKNOWN;
	script.hard_class = ATA_DEV_ATA;
	script.read_id_rc = {-ENOENT};
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(recover(), 0);
	EXPECT_EQ(script.read_id_calls, 1);
	EXPECT_EQ(script.configure_calls, 0);
	EXPECT_FALSE(ata_dev_enabled(&ap.link.device[0]));
	EXPECT_FALSE(ata_port_is_frozen(&ap));
}

// A link action asked for one device is the link's; only revalidation
// and parking stay with the device.
TEST_F(Fixture, LinkActionsAskedForADevice)
{
	script.hard_class = ATA_DEV_ATA;
	ap.link.eh_ctx.info.dev_action[0] = ATA_EH_HARDRESET | ATA_EH_REVALIDATE;
	EXPECT_EQ(recover(), 0);
	EXPECT_EQ(script.events.substr(0, 3), "phP");
	EXPECT_EQ(ap.link.eh_ctx.info.dev_action[0] & ~ATA_EH_PERDEV_MASK, 0u);
}

// A device flagged for detach goes offline before the link is touched.
TEST_F(Fixture, DetachBeforeReset)
{
	// With a SCSI unit, the unit goes and the hot-plug work is due.
	alignas(8) unsigned char unit[64];
	for (bool has_unit : {false, true}) {
		SCOPED_TRACE(has_unit);
		SetUp();
		ap.link.device[0].sdev = has_unit ? reinterpret_cast<scsi_device *>(unit) : nullptr;
		ap.link.device[0].flags |= ATA_DFLAG_DETACH;
		ap.link.eh_ctx.info.action = ATA_EH_RESET;
		scr[SCR_STATUS] = 0;
		script.hard_class = ATA_DEV_NONE;
		EXPECT_EQ(recover(), 0);
		ASSERT_FALSE(script.events.empty());
		EXPECT_EQ(script.events[0], 'O');
		EXPECT_FALSE(ata_dev_enabled(&ap.link.device[0]));
		EXPECT_EQ(ap.link.device[0].flags & ATA_DFLAG_DETACH, 0u);
		EXPECT_EQ((ap.link.device[0].flags & ATA_DFLAG_DETACHED) != 0, has_unit);
		EXPECT_EQ((ap.state_flags & ATA_PFLAG_SCSI_HOTPLUG) != 0, has_unit);
		EXPECT_EQ(script.read_id_calls, 0);
		ap.link.device[0].sdev = nullptr;
	}
}

// Probe trials within a minute: the third limits the link to its lowest speed.
TEST_F(Fixture, ProbeTrials)
{
	ata_device *dev = &ap.link.device[0];
	for (int trial = 1; trial <= 3; trial++) {
		SCOPED_TRACE(trial);
		ap.link.eh_ctx.info.probe_devs = 1;
		ap.link.eh_ctx.probed_mask = 0;
		EXPECT_EQ(ata_eh_schedule_probe(dev), 1);
		EXPECT_EQ(dev->class_, (unsigned int)ATA_DEV_UNKNOWN);
		EXPECT_TRUE(ap.link.eh_ctx.info.action & ATA_EH_RESET);
		EXPECT_EQ(ap.spd_limit, trial == 3 ? 1u : 0u);
		jiffies = jiffies + 20000;
	}
	// Once per run only.
	EXPECT_EQ(ata_eh_schedule_probe(dev), 0);
	// Trials older than a minute do not count, also across the wrap of the
	// tick count's low 32 bits (five minutes after boot).
	for (unsigned long start : {100000UL, 0xffffffffUL - 30000}) {
		SCOPED_TRACE(start);
		SetUp();
		jiffies = start;
		for (int trial = 1; trial <= 3; trial++) {
			ap.link.eh_ctx.info.probe_devs = 1;
			ap.link.eh_ctx.probed_mask = 0;
			EXPECT_EQ(ata_eh_schedule_probe(&ap.link.device[0]), 1);
			jiffies = jiffies + 40000;
		}
		EXPECT_EQ(ap.spd_limit, 0u);
	}
	// A new probe starts from the limit the port was registered with, not
	// from what an earlier device was slowed down to.
	SetUp();
	ap.hw_spd_limit = 2;
	ap.spd_limit = 1;
	ap.link.eh_ctx.info.probe_devs = 1;
	ap.link.eh_ctx.probed_mask = 0;
	EXPECT_EQ(ata_eh_schedule_probe(dev), 1);
	EXPECT_EQ(ap.spd_limit, 2u);
}

// A packet device keeps reporting UNIT ATTENTION: five sense fetches, then
// recovery goes on.
TEST_F(Fixture, UnitAttentionPersists)
{
	ata_device *dev = &ap.link.device[0];
	dev->class_ = ATA_DEV_ATAPI;
	script.exec_err.assign(6, AC_ERR_DEV);
	script.exec_feature.assign(6, UNIT_ATTENTION_KEY << 4);
	EXPECT_EQ(atapi_eh_clear_ua(dev), 0);
	EXPECT_EQ(script.sense_calls, 5);
	EXPECT_EQ(script.exec_tf.size(), 5u);
	EXPECT_EQ(script.exec_tf[0].command, ATA_CMD_PACKET);
	EXPECT_EQ(script.exec_tf[0].protocol, ATAPI_PROT_NODATA);
	EXPECT_NE(host_log_take().find("ata1.00: UNIT ATTENTION persists after 5 tries\n"), std::string::npos);
	// Another sense key ends it; a bus error fails it.
	SetUp();
	script.exec_err = {AC_ERR_DEV, AC_ERR_DEV};
	script.exec_feature = {UNIT_ATTENTION_KEY << 4, 0x20};
	EXPECT_EQ(atapi_eh_clear_ua(&ap.link.device[0]), 0);
	EXPECT_EQ(script.sense_calls, 1);
	SetUp();
	script.exec_err = {AC_ERR_ATA_BUS};
	EXPECT_EQ(atapi_eh_clear_ua(&ap.link.device[0]), -EIO);
	EXPECT_NE(host_log_take().find("TEST_UNIT_READY failed (err_mask=0x10)"), std::string::npos);
	// The attention cannot be taken: so much for the device.
	SetUp();
	script.exec_err = {AC_ERR_DEV};
	script.exec_feature = {UNIT_ATTENTION_KEY << 4};
	script.sense_err = AC_ERR_TIMEOUT;
	EXPECT_EQ(atapi_eh_clear_ua(&ap.link.device[0]), -EIO);
	EXPECT_NE(host_log_take().find("ata1.00: failed to clear UNIT ATTENTION (err_mask=0x4)\n"), std::string::npos);
}

// Revalidation's comparison: class, model and serial must match; a capacity
// change fails unless it is a late unlock of the protected area.
TEST_F(Fixture, RevalidationComparison)
{
	struct Case {
		const char *name;
		const char *model, *serial;
		u64 sectors, native_before, native_after;
		unsigned int new_class;
		int rc;
		const char *message;
		u64 n_sectors_after;
	} cases[] = {
		{"same", "QEMU HARDDISK", "QM00001", 8192, 0, 0, ATA_DEV_ATA, 0, nullptr, 8192},
		{"model", "OTHER DISK", "QM00001", 8192, 0, 0, ATA_DEV_ATA, -ENODEV,
		 "model number mismatch 'QEMU HARDDISK' != 'OTHER DISK'", 8192},
		{"serial", "QEMU HARDDISK", "QM00002", 8192, 0, 0, ATA_DEV_ATA, -ENODEV,
		 "serial number mismatch 'QM00001' != 'QM00002'", 8192},
		{"port multiplier", "QEMU HARDDISK", "QM00001", 8192, 0, 0, ATA_DEV_PMP, -ENODEV, "class mismatch 1 != 5",
		 8192},
		{"capacity grew", "QEMU HARDDISK", "QM00001", 9000, 0, 0, ATA_DEV_ATA, -ENODEV,
		 "n_sectors mismatch 8192 != 9000", 8192},
		{"late unlock", "QEMU HARDDISK", "QM00001", 9000, 9000, 9000, ATA_DEV_ATA, 0,
		 "probably late HPA unlock, continuing", 8192},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		make_id(script.ident, c.sectors, c.model, c.serial);
		ap.link.device[0].n_native_sectors = c.native_before;
		script.native_max = c.native_after ? c.native_after - 1 : c.sectors - 1;
		EXPECT_EQ(ata_dev_revalidate(&ap.link.device[0], c.new_class, 0), c.rc);
		EXPECT_EQ(ap.link.device[0].n_sectors, c.n_sectors_after);
		std::string log = host_log_take();
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		}
		if (c.rc) {
			EXPECT_NE(log.find("revalidation failed (errno=-19)"), std::string::npos) << log;
		}
	}
	// A device that is gone is not asked, and the failure is told all the same.
	SetUp();
	ap.link.device[0].class_ = ATA_DEV_NONE;
	EXPECT_EQ(ata_dev_revalidate(&ap.link.device[0], ATA_DEV_ATA, 0), -ENODEV);
	EXPECT_NE(host_log_take().find("ata1.00: revalidation failed (errno=-19)\n"), std::string::npos);
}

// The protected area: read the native maximum, report it, and raise the
// limit only when asked to ignore the area.
TEST_F(Fixture, ProtectedArea)
{
	struct Case {
		const char *name;
		int ignore;
		bool lba48;
		u64 native;
		std::vector<unsigned int> err;
		std::vector<u8> feature;
		int rc;
		unsigned int commands;	/* internal commands sent */
		bool broken;
		const char *message;
	} cases[] = {
		{"no area", 0, true, 8192, {}, {}, 0, 1, false, nullptr},
		{"area kept", 0, true, 10000, {}, {}, 0, 1, false, "HPA detected: current 8192, native 10000"},
		{"smaller native", 0, true, 4096, {}, {}, 0, 1, false, "native sectors (4096) is smaller than sectors (8192)"},
		{"unlocked", 1, true, 10000, {}, {}, 0, 2, false, "HPA unlocked: 8192 -> 8192, native 10000"},
		{"unlocked, 28-bit", 1, false, 10000, {}, {}, 0, 2, false, "HPA unlocked"},
		{"read refused", 0, true, 10000, {AC_ERR_DEV}, {ATA_ABORTED}, 0, 1, true, "HPA support seems broken"},
		{"read timed out", 0, true, 10000, {AC_ERR_TIMEOUT}, {0}, -EIO, 1, true, "HPA support seems broken"},
		{"read timed out, unlocking", 1, true, 10000, {AC_ERR_TIMEOUT}, {0}, -EIO, 1, false,
		 "failed to read native max address (err_mask=0x4)"},
		{"resize refused", 1, true, 10000, {0, AC_ERR_DEV}, {0, ATA_IDNF}, 0, 2, true,
		 "device aborted resize (8192 -> 10000), skipping HPA handling"},
		{"resize failed", 1, true, 10000, {0, AC_ERR_HSM}, {0, 0}, -EIO, 2, false, "failed to set max address"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		ata_device *dev = &ap.link.device[0];
		if (!c.lba48) {
			dev->id[83] = 0x4000;
			memcpy(script.ident, dev->id, sizeof(dev->id));
		}
		libata_ignore_hpa = c.ignore;
		script.native_max = c.native - 1;
		script.exec_err = c.err;
		script.exec_feature = c.feature;
		EXPECT_EQ(ata_hpa_resize(dev, true), c.rc);
		libata_ignore_hpa = 0;
		ASSERT_EQ(script.exec_tf.size(), c.commands);
		EXPECT_EQ(script.exec_tf[0].command, c.lba48 ? ATA_CMD_READ_NATIVE_MAX_EXT : ATA_CMD_READ_NATIVE_MAX);
		if (c.commands > 1) {
			const ata_taskfile &t = script.exec_tf[1];
			EXPECT_EQ(t.command, c.lba48 ? ATA_CMD_SET_MAX_EXT : ATA_CMD_SET_MAX);
			// The new maximum is the last native sector's address.
			ata_taskfile r = t;
			EXPECT_EQ(ata_tf_read_block(&r, dev), c.native - 1);
		}
		EXPECT_EQ(!!(dev->horkage & ATA_HORKAGE_BROKEN_HPA), c.broken);
		std::string log = host_log_take();
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		} else {
			EXPECT_EQ(log, "");
		}
	}
}

// Without status registers the link is neither online nor offline.
TEST_F(Fixture, NoStatusRegisters)
{
	ap.flags = 0;
	u32 v;
	EXPECT_EQ(sata_scr_read(&ap.link, SCR_STATUS, &v), -EOPNOTSUPP);
	EXPECT_FALSE(ata_phys_link_online(&ap.link));
	EXPECT_FALSE(ata_phys_link_offline(&ap.link));
}

// Debounce: a transient DET holds the wait until the deadline; a DET that
// keeps changing ends in -EPIPE there.
namespace {
int flip;
int flipping_scr_read(ata_link *, unsigned int reg, u32 *val)
{
	*val = reg == SCR_STATUS ? (flip++ & 1 ? 0x123 : 0x0) : scr[reg];
	return 0;
}
const ata_port_operations flipping_ops = {.scr_read = flipping_scr_read, .scr_write = fake_scr_write};
}

TEST_F(Fixture, Debounce)
{
	scr[SCR_STATUS] = 0x1;
	unsigned long start = jiffies;
	EXPECT_EQ(sata_link_debounce(&ap.link, sata_deb_timing_normal, start + 1000), 0);
	EXPECT_GE(jiffies - start, 1000u);
	scr[SCR_STATUS] = 0x123;
	start = jiffies;
	EXPECT_EQ(sata_link_debounce(&ap.link, sata_deb_timing_normal, start + 1000), 0);
	EXPECT_LT(jiffies - start, 200u);
	ap.ops = &flipping_ops;
	start = jiffies;
	EXPECT_EQ(sata_link_debounce(&ap.link, sata_deb_timing_normal, start + 1000), -EPIPE);
	EXPECT_GE(jiffies - start, 1000u);
}

// SControl that never comes back: the message, and the reset goes on.
namespace {
int stuck_scr_write(ata_link *, unsigned int, u32) { return 0; }
const ata_port_operations stuck_ops = {.scr_read = fake_scr_read, .scr_write = stuck_scr_write};
}

TEST_F(Fixture, ResumeNeverSettles)
{
	ap.ops = &stuck_ops;
	scr[SCR_CONTROL] = 0x301;
	unsigned long start = jiffies;
	EXPECT_EQ(sata_link_resume(&ap.link, sata_deb_timing_normal, start + 5000), 0);
	EXPECT_EQ(jiffies - start, 1000u);
	EXPECT_NE(host_log_take().find("ata1: failed to resume link (SControl 301)\n"), std::string::npos);
}

// Waiting for a device after a reset: a slow one is announced once when
// time is left, and an empty answer on an unreadable link is believed
// after 800 ms.
namespace {
unsigned long ready_at;
int ready_after(ata_link *) { return time_after_eq(jiffies, ready_at) ? 1 : 0; }
int no_device(ata_link *) { return -ENODEV; }
const ata_port_operations no_scr_ops = {};
}

TEST_F(Fixture, WaitReady)
{
	const struct {
		const char *name;
		unsigned long ready_ms, budget_ms;
		int rc;
		bool warned;
	} cases[] = {
		{"slow with time left", 6000, 10000, 0, true},
		{"slow, little time left", 6000, 7000, 0, false},
		{"never ready", 100000, 7000, -EBUSY, false},
		{"quick", 200, 10000, 0, false},
	};
	for (const auto &c : cases) {
		host_log_take();
		unsigned long start = jiffies;
		ready_at = start + c.ready_ms;
		EXPECT_EQ(ata_wait_ready(&ap.link, start + c.budget_ms, ready_after), c.rc) << c.name;
		std::string log = host_log_take();
		size_t at = log.find("ata1: link is slow to respond, please be patient (ready=0)\n");
		EXPECT_EQ(at != std::string::npos, c.warned) << c.name << ": " << log;
		if (at != std::string::npos) {
			EXPECT_EQ(log.find("slow to respond", at + 20), std::string::npos) << c.name;	/* once */
		}
	}
	ap.ops = &no_scr_ops;
	unsigned long start = jiffies;
	EXPECT_EQ(ata_wait_ready(&ap.link, start + 5000, no_device), -ENODEV);
	EXPECT_GE(jiffies - start, 800u);
	EXPECT_LT(jiffies - start, 900u);
}

// AHCI's resets over port registers in memory. Writes to the command-issue
// register snapshot the header and FIS of slot 0, so both FISes of a
// softreset can be checked; SControl keeps what is written.
#include "drivers/ata/ahci.h"

namespace {
struct IssuedFis {
	u32 opts;
	u8 fis[20];
};
std::vector<IssuedFis> *issued;
std::vector<u32> *sctl_writes;
ahci_port_priv *cur_pp;

struct AhciFixture : Fixture {
	u32 regs[0x80 / 4];
	ahci_host_priv hpriv;
	ahci_port_priv pp;
	ahci_cmd_hdr slots[ATA_MAX_QUEUE];
	u8 rx_fis[AHCI_RX_FIS_SZ];
	u8 tbl[AHCI_CMD_TBL_SZ];
	std::vector<IssuedFis> fises;
	std::vector<u32> sctls;
	ata_port_operations ops;

	void SetUp() override
	{
		Fixture::SetUp();
		memset(regs, 0, sizeof(regs));
		memset(&hpriv, 0, sizeof(hpriv));
		memset(&pp, 0, sizeof(pp));
		memset(rx_fis, 0, sizeof(rx_fis));
		pp.hpriv = &hpriv;
		pp.port_mmio = regs;
		pp.cmd_slot = slots;
		pp.rx_fis = rx_fis;
		pp.cmd_tbl = tbl;
		ap.private_data = &pp;
		ops = {};
		ops.error_handler = fake_error_handler;
		ops.scr_read = ahci_scr_read;
		ops.scr_write = ahci_scr_write;
		ap.ops = &ops;
		fises.clear();
		sctls.clear();
		issued = &fises;
		sctl_writes = &sctls;
		cur_pp = &pp;
		reg(PORT_TFDATA) = 0x50;
		reg(PORT_SIG) = 0x00000101;
		reg(PORT_SCR_STAT) = 0x113;
		reg(PORT_SCR_CTL) = 0x300;
	}
	u32 &reg(unsigned int off) { return regs[off / 4]; }
};
}

extern "C" void iowrite32(u32 v, void *addr)
{
	*(volatile u32 *)addr = v;
	unsigned int off = (unsigned int)((u8 *)addr - (u8 *)cur_pp->port_mmio);
	if (off == PORT_CMD_ISSUE) {
		IssuedFis f;
		f.opts = cur_pp->cmd_slot[0].opts;
		memcpy(f.fis, cur_pp->cmd_tbl, 20);
		issued->push_back(f);
	} else if (off == PORT_SCR_CTL) {
		sctl_writes->push_back(v);
	}
}

// PxCI in memory keeps the slot written, as a device that never takes the
// first FIS would. A deadline already passed does not wait for it: two
// FISes go, SRST set then cleared, and the signature classifies; with time
// left the wait runs out and the reset fails.
TEST_F(AhciFixture, Softreset)
{
	struct Case {
		const char *name;
		long budget;		/* ms until the deadline */
		bool stuck_bsy;
		u32 quirks;
		int rc;
		unsigned int cls;
		size_t fises;
		const char *message;
	} cases[] = {
		{"deadline passed", -1, false, 0, 0, ATA_DEV_ATA, 2, nullptr},
		{"first FIS not taken", 3000, false, 0, -EIO, ATA_DEV_UNKNOWN, 1, "ata1: softreset failed (1st FIS failed)\n"},
		{"device stays busy", -1, true, 0, -EBUSY, ATA_DEV_UNKNOWN, 2, "ata1: softreset failed (device not ready)\n"},
		{"busy means offline", -1, true, AHCI_HF_SRST_TIMEOUT_OFFLINE, 0, ATA_DEV_NONE, 2,
		 "ata1: device not ready, treating as offline\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		hpriv.flags = c.quirks;
		if (c.stuck_bsy)
			reg(PORT_TFDATA) = 0x80;
		reg(PORT_CMD_ISSUE) = 0;
		unsigned int cls = ATA_DEV_UNKNOWN;
		unsigned long start = jiffies;
		int rc = ahci_softreset(&ap.link, &cls, start + c.budget);
		EXPECT_EQ(rc, c.rc);
		EXPECT_EQ(cls, c.cls);
		ASSERT_EQ(fises.size(), c.fises);
		// First FIS: a device-control FIS with SRST, reset and clear-busy in the header.
		EXPECT_EQ(fises[0].opts, 5u | AHCI_CMD_RESET | AHCI_CMD_CLR_BUSY);
		EXPECT_EQ(fises[0].fis[0], 0x27);
		EXPECT_EQ(fises[0].fis[1] & 0x80, 0);
		EXPECT_EQ(fises[0].fis[15], ATA_DEVCTL_OBS | ATA_SRST);
		if (c.fises > 1) {
			EXPECT_EQ(fises[1].opts, 5u);
			EXPECT_EQ(fises[1].fis[15], ATA_DEVCTL_OBS);
		} else {
			EXPECT_GE(jiffies - start, (unsigned long)c.budget);
		}
		std::string log = host_log_take();
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		}
	}
}

// COMRESET: the D2H area reads busy from before the reset, SControl goes
// through DET 1 and back to 0, and the signature classifies; postreset
// marks the port for a packet device.
TEST_F(AhciFixture, HardresetAndPostreset)
{
	reg(PORT_SIG) = 0xeb140101;
	unsigned int cls = ATA_DEV_UNKNOWN;
	EXPECT_EQ(ahci_hardreset(&ap.link, &cls, jiffies + 10000), 0);
	EXPECT_EQ(cls, (unsigned int)ATA_DEV_ATAPI);
	EXPECT_EQ(rx_fis[RX_FIS_D2H_REG + 2], ATA_BUSY);
	ASSERT_GE(sctls.size(), 2u);
	EXPECT_EQ(sctls[0] & 0xf0f, 0x301u);
	EXPECT_EQ(sctls[1] & 0xf0f, 0x300u);
	EXPECT_TRUE(reg(PORT_CMD) & PORT_CMD_START);
	ahci_postreset(&ap.link, &cls);
	EXPECT_TRUE(reg(PORT_CMD) & PORT_CMD_ATAPI);
	EXPECT_NE(host_log_take().find("ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 300)\n"), std::string::npos);
	cls = ATA_DEV_ATA;
	ahci_postreset(&ap.link, &cls);
	EXPECT_FALSE(reg(PORT_CMD) & PORT_CMD_ATAPI);
	// A link without a device: no class, no error.
	reg(PORT_SCR_STAT) = 0;
	cls = ATA_DEV_UNKNOWN;
	EXPECT_EQ(ahci_hardreset(&ap.link, &cls, jiffies + 10000), 0);
	EXPECT_EQ(cls, (unsigned int)ATA_DEV_UNKNOWN);
	// SNotification needs the capability.
	u32 v;
	EXPECT_EQ(ahci_scr_read(&ap.link, SCR_NOTIFICATION, &v), -EINVAL);
	hpriv.cap = HOST_CAP_SNTF;
	EXPECT_EQ(ahci_scr_read(&ap.link, SCR_NOTIFICATION, &v), 0);
	EXPECT_EQ(ahci_scr_read(&ap.link, 5, &v), -EINVAL);
}

// The board variants: VT8251 asks for a softreset after a hardreset that
// brought the link up; P5W DH waits for the device itself, two seconds at
// most; SB600 retries a softreset the bad-PMP interrupt failed on port 0.
TEST_F(AhciFixture, BoardVariantResets)
{
	unsigned int cls = ATA_DEV_UNKNOWN;
	EXPECT_EQ(ahci_vt8251_hardreset(&ap.link, &cls, jiffies + 10000), -EAGAIN);
	EXPECT_TRUE(reg(PORT_CMD) & PORT_CMD_START);
	reg(PORT_SCR_STAT) = 0;
	EXPECT_EQ(ahci_vt8251_hardreset(&ap.link, &cls, jiffies + 10000), 0);

	SetUp();
	EXPECT_EQ(ahci_p5wdh_hardreset(&ap.link, &cls, jiffies + 10000), 0);
	EXPECT_EQ(rx_fis[RX_FIS_D2H_REG + 2], ATA_BUSY);
	reg(PORT_TFDATA) = ATA_BUSY;
	unsigned long start = jiffies;
	EXPECT_NE(ahci_p5wdh_hardreset(&ap.link, &cls, jiffies + 10000), 0);
	EXPECT_LT(jiffies - start, 5000ul);	/* not the caller's ten seconds */
	host_log_take();

	SetUp();
	ap.link.pmp = 15;
	reg(PORT_IRQ_STAT) = PORT_IRQ_BAD_PMP;
	cls = ATA_DEV_UNKNOWN;
	EXPECT_EQ(ahci_sb600_softreset(&ap.link, &cls, jiffies - 1), 0);
	EXPECT_EQ(cls, (unsigned int)ATA_DEV_ATA);
	ASSERT_EQ(fises.size(), 4u);
	EXPECT_EQ(fises[0].fis[1] & 0xf, 15);
	EXPECT_EQ(fises[2].fis[1] & 0xf, 0);
	EXPECT_NE(host_log_take().find("ata1: applying SB600 PMP SRST workaround and retrying\n"), std::string::npos);
	// Without the interrupt there is nothing to work around.
	SetUp();
	cls = ATA_DEV_UNKNOWN;
	EXPECT_EQ(ahci_sb600_softreset(&ap.link, &cls, jiffies - 1), 0);
	EXPECT_EQ(fises.size(), 2u);
	EXPECT_EQ(host_log_take().find("SB600"), std::string::npos);
}

// Head parking: unload, hold until the deadline (which a new request may
// move), load again; a device that does not confirm the unload is not
// loaded again.
TEST_F(Fixture, Park)
{
	struct Case {
		const char *name;
		u8 answer;
		bool again;
		std::vector<u8> commands;
		unsigned long held;
		bool failed;
		long until = 2000;	/* the unpark deadline, from now */
	} cases[] = {
		{"parked", 0xc4, false, {ATA_CMD_IDLEIMMEDIATE, ATA_CMD_CHK_POWER}, 2000, false},
		{"new request while parked", 0xc4, true, {ATA_CMD_IDLEIMMEDIATE, ATA_CMD_CHK_POWER}, 1000 + 5000, false},
		{"unload not confirmed", 0x4c, false, {ATA_CMD_IDLEIMMEDIATE}, 2000, true},
		{"deadline already passed", 0xc4, false, {}, 0, false, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		script.park_answer = c.answer;
		ap.link.device[0].park_until = jiffies + c.until;
		ap.link.eh_request.dev_action[0] = ATA_EH_PARK;
		hook_port = &ap;
		park_wait_hook = c.again ? park_again : nullptr;
		unsigned long start = jiffies;
		EXPECT_EQ(recover(), 0);
		park_wait_hook = nullptr;
		ASSERT_EQ(script.exec_tf.size(), c.commands.size());
		for (size_t i = 0; i < c.commands.size(); i++)
			EXPECT_EQ(script.exec_tf[i].command, c.commands[i]) << i;
		if (!c.commands.empty()) {
			const ata_taskfile &t = script.exec_tf[0];
			EXPECT_EQ(t.feature, 0x44);
			EXPECT_EQ(t.lba_low | t.lba_mid << 8 | t.lba_high << 16, 0x554e4c);
		}
		EXPECT_EQ(jiffies - start, c.held);
		EXPECT_EQ(ap.link.eh_ctx.parked_mask, 0u);
		EXPECT_EQ(host_log_take().find("ata1.00: head unload failed!\n") != std::string::npos, c.failed);
		EXPECT_EQ(script.read_id_calls, 0);
	}
}

// Each device's own park command goes to that device.
TEST_F(Fixture, EhCommandsAddressTheirDevice)
{
	for (unsigned int devno : {0u, 1u}) {
		SCOPED_TRACE(devno);
		SetUp();
		ata_device *dev = &ap.link.device[devno];
		dev->ap = &ap;
		dev->devno = devno;
		ata_eh_park_issue_cmd(dev, 1);
		ata_eh_park_issue_cmd(dev, 0);
		// So does the TEST UNIT READY that clears a unit attention.
		dev->class_ = ATA_DEV_ATAPI;
		EXPECT_EQ(atapi_eh_clear_ua(dev), 0);
		ASSERT_EQ(script.exec_tf.size(), 3u);
		EXPECT_EQ(script.exec_tf[2].command, ATA_CMD_PACKET);
		for (const ata_taskfile &t : script.exec_tf)
			EXPECT_EQ(t.device, devno ? 0xb0 : 0xa0) << std::hex << (int)t.command;
	}
}

int piomode_calls;
void fake_set_piomode(ata_port *, ata_device *dev)
{
	EXPECT_EQ(dev->pio_mode, XFER_PIO_0);
	piomode_calls++;
}

// A reset starts every device at PIO0, and the controller's timing with it.
TEST_F(Fixture, ResetSetsPio0Timing)
{
	ata_port_operations ops = fake_ops;
	ops.set_piomode = fake_set_piomode;
	ap.ops = &ops;
	ap.link.device[0].pio_mode = XFER_PIO_0 + 4;
	piomode_calls = 0;
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(reset(), 0);
	EXPECT_EQ(piomode_calls, 1);
	EXPECT_EQ(ap.link.device[0].pio_mode, XFER_PIO_0);
	ap.ops = &fake_ops;
}

// A revalidated device has the upper drivers look at it again and its
// transfer mode set anew; the mode's change marks it unverified.
TEST_F(Fixture, RevalidatedDeviceRescannedAndModeSet)
{
	ap.link.eh_ctx.info.action = ATA_EH_REVALIDATE;
	ap.link.eh_ctx.transfer_mode_before[0] = 0x45;
	ap.link.device[0].xfer_mode = 0x46;
	EXPECT_EQ(recover(), 0);
	EXPECT_EQ(script.events, "ICRM");
	EXPECT_TRUE(ap.link.device[0].flags & ATA_DFLAG_DUBIOUS_XFER);
	EXPECT_EQ(ap.link.eh_ctx.info.flags, 0u);
}

// A transfer is unverified after EH when the mode or the queuing in use
// changed; NCQ the device has but may not use is no queuing.
TEST_F(Fixture, SetModeComparesTheQueuingInUse)
{
	const struct {
		const char *name;
		unsigned long flags;
		bool was_on;
		u8 mode_before;
		bool dubious;
	} cases[] = {
		{"queuing on, unchanged", ATA_DFLAG_NCQ, true, 0x46, false},
		{"queuing off by EH, unchanged", ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF, false, 0x46, false},
		{"queuing turned off", ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF, true, 0x46, true},
		{"queuing turned on", ATA_DFLAG_NCQ, false, 0x46, true},
		{"mode changed", 0, false, 0x45, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		ata_device *dev = &ap.link.device[0];
		dev->flags = c.flags;
		dev->xfer_mode = 0x46;
		ap.link.eh_ctx.transfer_mode_before[0] = c.mode_before;
		ap.link.eh_ctx.ncq_was_on = c.was_on ? 1 : 0;
		ata_device *failed = nullptr;
		EXPECT_EQ(ata_set_mode(&ap.link, &failed), 0);
		EXPECT_EQ((dev->flags & ATA_DFLAG_DUBIOUS_XFER) != 0, c.dubious);
	}
	// A mode that had been verified vouches for the newest error's transfer.
	for (bool verified : {true, false}) {
		SCOPED_TRACE(verified);
		SetUp();
		ata_device *dev = &ap.link.device[0];
		dev->flags = verified ? 0 : ATA_DFLAG_DUBIOUS_XFER;
		ata_ering_record(&dev->error_ring, ATA_EFLAG_IS_IO | ATA_EFLAG_DUBIOUS_XFER, AC_ERR_TIMEOUT, jiffies);
		ata_device *failed = nullptr;
		EXPECT_EQ(ata_set_mode(&ap.link, &failed), 0);
		EXPECT_EQ(ata_ering_top(&dev->error_ring)->eflags,
			  verified ? ATA_EFLAG_IS_IO : ATA_EFLAG_IS_IO | ATA_EFLAG_DUBIOUS_XFER);
	}
}

unsigned int cable_found = ATA_CBL_SATA;
unsigned int fake_cable_detect(ata_port *) { return cable_found; }

// After a reset the controller tells the cable anew.
TEST_F(Fixture, CableDetectedAfterReset)
{
	ata_port_operations ops = fake_ops;
	ops.cable_detect = fake_cable_detect;
	ap.ops = &ops;
	ap.cable = ATA_CBL_NONE;
	ap.link.eh_ctx.info.action = ATA_EH_RESET;
	EXPECT_EQ(recover(), 0);
	EXPECT_EQ(ap.cable, (unsigned int)ATA_CBL_SATA);
	// Without a reset the cable stays as it was.
	ap.cable = ATA_CBL_NONE;
	ap.link.eh_ctx.info = {};
	ap.link.eh_ctx.info.action = ATA_EH_REVALIDATE;
	EXPECT_EQ(recover(), 0);
	EXPECT_EQ(ap.cable, (unsigned int)ATA_CBL_NONE);
	ap.ops = &fake_ops;
}

// The standard prereset resumes the link unless a hardreset comes anyway,
// and drops the softreset for a link with nothing on it; the standard
// hardreset leaves classification to a softreset when the link came up,
// and programs a new speed limit with the PHY off first.
TEST_F(Fixture, StandardResets)
{
	struct Case {
		const char *name;
		unsigned int action;
		u32 sstatus;
		unsigned int action_after;
		bool resumed;
	} cases[] = {
		{"hardreset planned", ATA_EH_HARDRESET, 0x0, ATA_EH_HARDRESET, false},
		{"softreset, link up", ATA_EH_SOFTRESET, 0x113, ATA_EH_SOFTRESET, true},
		{"softreset, link down", ATA_EH_SOFTRESET, 0x0, 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		scr[SCR_STATUS] = c.sstatus;
		scr[SCR_CONTROL] = 0x0;
		ap.link.eh_ctx.info.action = c.action;
		EXPECT_EQ(ata_std_prereset(&ap.link, jiffies + 10000), 0);
		EXPECT_EQ(ap.link.eh_ctx.info.action, c.action_after);
		EXPECT_EQ(scr[SCR_CONTROL] == 0x300, c.resumed);
	}
	SetUp();
	unsigned int cls = ATA_DEV_UNKNOWN;
	EXPECT_EQ(sata_std_hardreset(&ap.link, &cls, jiffies + 10000), -EAGAIN);
	EXPECT_EQ(cls, (unsigned int)ATA_DEV_UNKNOWN);
	scr[SCR_STATUS] = 0;
	EXPECT_EQ(sata_std_hardreset(&ap.link, &cls, jiffies + 10000), 0);
	// A limit of 1.5 Gbps on a link that may run faster goes in with the PHY off.
	ap.spd_limit = 1;
	scr[SCR_CONTROL] = 0x300;
	script.sctl_written.clear();
	EXPECT_EQ(sata_std_hardreset(&ap.link, &cls, jiffies + 10000), 0);
	ASSERT_GE(script.sctl_written.size(), 4u);
	EXPECT_EQ(script.sctl_written[0], 0x304u);	/* PHY off */
	EXPECT_EQ(script.sctl_written[1], 0x314u);	/* the limit */
	EXPECT_EQ(script.sctl_written[2], 0x311u);	/* COMRESET at it */
	EXPECT_EQ(script.sctl_written[3], 0x310u);	/* and released */
	EXPECT_EQ(sata_set_spd(&ap.link), 0);
}

// Link power management: SControl's IPM bits for each policy, the device
// told it may start transitions for the lowest, and a host that cannot
// leaving the port at full performance.
namespace {
int lpm_enable_rc;
int fake_lpm_enable(ata_port *, unsigned int) { return lpm_enable_rc; }
const ata_port_operations lpm_ops = {.scr_read = fake_scr_read, .scr_write = fake_scr_write, .lpm_enable = fake_lpm_enable};
}

TEST_F(Fixture, LinkPowerPolicies)
{
	ap.ops = &lpm_ops;
	ap.link.device[0].link = &ap.link;
	ap.flags |= ATA_FLAG_IPM;
	ap.link.device[0].flags |= ATA_DFLAG_DIPM;
	struct {
		unsigned int policy;
		u32 before, sctl;
		const char *events;
	} cases[] = {
		{ATA_LPM_MIN_POWER, 0x300, 0x000, "F16/3"},
		{ATA_LPM_MED_POWER, 0x100, 0x200, ""},
		{ATA_LPM_MAX_POWER, 0x000, 0x300, ""},
		{ATA_LPM_UNKNOWN, 0x001, 0x301, ""},
	};
	for (auto &c : cases) {
		S->events.clear();
		S->sctl_written.clear();
		scr[SCR_CONTROL] = c.before;
		lpm_enable_rc = 0;
		ata_dev_enable_pm(&ap.link.device[0], c.policy);
		EXPECT_EQ(scr[SCR_CONTROL], c.sctl) << c.policy;
		EXPECT_EQ(S->events, c.events) << c.policy;
		EXPECT_EQ(ap.lpm_policy, c.policy);
	}
	// The host refuses: nothing reaches the device and the port stays at
	// full performance.
	S->sctl_written.clear();
	lpm_enable_rc = -EINVAL;
	ata_dev_enable_pm(&ap.link.device[0], ATA_LPM_MIN_POWER);
	EXPECT_TRUE(S->sctl_written.empty());
	EXPECT_EQ(ap.lpm_policy, (unsigned int)ATA_LPM_MAX_POWER);
	// A port without the capability: not available, and refused.
	ap.flags &= ~ATA_FLAG_IPM;
	lpm_enable_rc = 0;
	EXPECT_EQ(ata_dev_set_dipm(&ap.link.device[0], ATA_LPM_MIN_POWER), -EINVAL);
	EXPECT_EQ(ap.lpm_policy, (unsigned int)ATA_LPM_UNKNOWN);
	ata_dev_enable_pm(&ap.link.device[0], ATA_LPM_MIN_POWER);
	EXPECT_EQ(ap.lpm_policy, (unsigned int)ATA_LPM_MAX_POWER);
}
