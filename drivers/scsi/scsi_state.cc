// The state of a SCSI device and the ways it is held back: blocking by a
// transport, quiescing for power management, and hosts that block
// themselves.
#include "vorix/blkdev.h"
#include "vorix/compiler.h"
#include "vorix/timer.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "scsi_priv.h"

// Keeps the state machines of devices and hosts and turns device state changes into stopping,
// starting or running request queues. A device's state is changed under the host lock, and its
// queue is handled after that lock is released. Block and unblock stop and start the queue, while
// quiesce and resume leave it started and run it. The target functions apply the same operations
// to each device of a target.
static constexpr unsigned int bit(scsi_device_state s) { return 1u << s; }

// For each new state, the states it may be entered from.
static unsigned int scsi_state_sources(scsi_device_state state)
{
	// Each result is a mask with one bit per permitted old state. SDEV_DEL is in none of them, so
	// it is final, and SDEV_CANCEL leads only there.
	switch (state) {
	case SDEV_CREATED:
		return bit(SDEV_CREATED_BLOCK);
	case SDEV_RUNNING:
		return bit(SDEV_CREATED) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) | bit(SDEV_BLOCK);
	case SDEV_CANCEL:
		return bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) | bit(SDEV_BLOCK);
	// A quiesced or blocked device has to pass through SDEV_CANCEL first.
	case SDEV_DEL:
		return bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_CANCEL) | bit(SDEV_OFFLINE);
	case SDEV_QUIESCE:
		return bit(SDEV_RUNNING) | bit(SDEV_OFFLINE);
	case SDEV_OFFLINE:
		return bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_BLOCK);
	case SDEV_BLOCK:
		return bit(SDEV_RUNNING) | bit(SDEV_CREATED_BLOCK);
	case SDEV_CREATED_BLOCK:
		return bit(SDEV_CREATED);
	}
	// An unlisted state has no sources, so every move to it is refused.
	return 0;
}

// The host lock makes the test and the move one step: two movers cannot
// both pass the test on the same old state.
extern "C" int scsi_device_set_state(scsi_device *sdev, scsi_device_state state)
{
	// No lock is taken here; the caller must already hold the host lock.
	scsi_device_state old = sdev->sdev_state;
	// Asking for the current state succeeds without a kick, so repeating a request does no harm.
	if (old == state)
		return 0;
	if (!(scsi_state_sources(state) & bit(old))) {
		if (scsi_log_level(SCSI_LOG_ERROR) > 1)
			printk(KERN_ERR "%s %s: Illegal state transition %s->%s\n", dev_driver_string(&sdev->sdev_gendev),
			       dev_name(&sdev->sdev_gendev), scsi_device_state_name(old), scsi_device_state_name(state));
		return -EINVAL;
	}
	sdev->sdev_state = state;
	// Done after the new state is stored, so that work set off by the kick does not meet the old
	// one.
	if (scsi_state_blocked(old))
		scsi_kick_host_pending(sdev->host);
	return 0;
}

// The allowed moves between host states; anything else is refused.
extern "C" int scsi_host_set_state(Scsi_Host *shost, scsi_host_state state)
{
	scsi_host_state old = shost->shost_state;
	if (old == state)
		return 0;
	bool ok = false;
	switch (state) {
	// Nothing leads back to SHOST_CREATED.
	case SHOST_CREATED:
		break;
	case SHOST_RUNNING:
		ok = old == SHOST_CREATED || old == SHOST_RECOVERY;
		break;
	case SHOST_RECOVERY:
		ok = old == SHOST_RUNNING;
		break;
	case SHOST_CANCEL:
		ok = old == SHOST_CREATED || old == SHOST_RUNNING || old == SHOST_CANCEL_RECOVERY;
		break;
	case SHOST_DEL:
		ok = old == SHOST_CANCEL || old == SHOST_DEL_RECOVERY;
		break;
	// Removal during recovery has its own path: SHOST_RECOVERY to SHOST_CANCEL_RECOVERY, then
	// SHOST_DEL_RECOVERY, then SHOST_DEL. A direct move from SHOST_RECOVERY to SHOST_CANCEL is
	// refused.
	case SHOST_CANCEL_RECOVERY:
		ok = old == SHOST_CANCEL || old == SHOST_RECOVERY;
		break;
	case SHOST_DEL_RECOVERY:
		ok = old == SHOST_CANCEL_RECOVERY;
		break;
	}
	if (!ok) {
		if (scsi_log_level(SCSI_LOG_ERROR) > 1)
			printk(KERN_ERR "%s %s: Illegal host state transition%s->%s\n",
			       dev_driver_string(&shost->shost_gendev), dev_name(&shost->shost_gendev),
			       scsi_host_state_name(old), scsi_host_state_name(state));
		return -EINVAL;
	}
	shost->shost_state = state;
	return 0;
}

static void scsi_queue_stop(scsi_device *sdev, bool stop)
{
	blkdev_queue *q = sdev->request_queue;
	if (!q)
		return;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	if (stop)
		blk_stop_queue(q);
	else
		blk_start_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

// The host lock is dropped before the queue lock is taken: the two are
// never held together.
extern "C" int scsi_internal_device_block(scsi_device *sdev)
{
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		int err = scsi_device_set_state(sdev, SDEV_BLOCK);
		if (err) {
			// A device still in SDEV_CREATED is refused SDEV_BLOCK and gets SDEV_CREATED_BLOCK
			// instead, which lets unblocking return it to SDEV_CREATED rather than SDEV_RUNNING.
			err = scsi_device_set_state(sdev, SDEV_CREATED_BLOCK);
			if (err)
				return err;
		}
	}
	scsi_queue_stop(sdev, true);
	return 0;
}

extern "C" int scsi_internal_device_unblock(scsi_device *sdev)
{
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		// The state is written directly here, bypassing scsi_device_set_state, so the kick has to
		// be made explicitly below.
		switch (sdev->sdev_state) {
		case SDEV_BLOCK:
			sdev->sdev_state = SDEV_RUNNING;
			break;
		case SDEV_CREATED_BLOCK:
			sdev->sdev_state = SDEV_CREATED;
			break;
		// A blocked device can be cancelled or taken offline while its queue is stopped. It keeps
		// that state, but the queue still has to be started.
		case SDEV_CANCEL:
		case SDEV_OFFLINE:
			break;
		default:
			return -EINVAL;
		}
		scsi_kick_host_pending(sdev->host);
	}
	scsi_queue_stop(sdev, false);
	return 0;
}

// Descends from dev until it meets targets. data serves only as a flag: non-null blocks, null
// unblocks.
static int scsi_target_apply(device *dev, void *data)
{
	bool block = data != nullptr;
	if (!scsi_is_target_device(dev))
		return device_for_each_child(dev, data, scsi_target_apply);
	Scsi_Host *shost = dev_to_shost(dev->parent);
	scsi_device *sdev = nullptr;
	// Walks all devices of the host and picks those of this target. Results are dropped, so one
	// refusal does not keep the others from being handled.
	while ((sdev = __scsi_iterate_devices(shost, sdev)))
		if (&sdev->sdev_target->dev == dev)
			(void)(block ? scsi_internal_device_block(sdev) : scsi_internal_device_unblock(sdev));
	return 0;
}

extern "C" void scsi_target_block(device *dev)
{
	// Only its address matters, as a non-null mark; the value is never read.
	static int block_mark;
	(void)scsi_target_apply(dev, &block_mark);
}

extern "C" void scsi_target_unblock(device *dev)
{
	(void)scsi_target_apply(dev, nullptr);
}

static void scsi_run_sdev_queue(scsi_device *sdev)
{
	if (sdev->request_queue)
		blk_run_queue(sdev->request_queue);
}

extern "C" int scsi_device_quiesce(scsi_device *sdev)
{
	{
		// Released before the wait below, which sleeps and so must not run under a spinlock.
		spin_guard_irqsave g(sdev->host->host_lock);
		if (int err = scsi_device_set_state(sdev, SDEV_QUIESCE))
			return err;
	}
	scsi_run_sdev_queue(sdev);
	// What was already with the host finishes; nothing new is started.
	while (scsi_device_busy_snapshot(sdev)) {
		// A signal can cut one sleep short but does not end the wait; the loop leaves only when
		// the device is no longer busy.
		msleep_interruptible(200);
		scsi_run_sdev_queue(sdev);
	}
	return 0;
}

extern "C" void scsi_device_resume(scsi_device *sdev)
{
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		// If the move is refused, for instance from SDEV_CANCEL, the queue is not run.
		if (scsi_device_set_state(sdev, SDEV_RUNNING))
			return;
	}
	scsi_run_sdev_queue(sdev);
}

extern "C" void scsi_block_requests(Scsi_Host *shost)
{
	// A flag, not a count: one unblock undoes any number of blocks.
	WRITE_ONCE(shost->host_self_blocked, 1u);
}

extern "C" void scsi_unblock_requests(Scsi_Host *shost)
{
	// Cleared before the queues run, or they would still find the host blocked.
	WRITE_ONCE(shost->host_self_blocked, 0u);
	scsi_device *sdev = nullptr;
	while ((sdev = __scsi_iterate_devices(shost, sdev)))
		scsi_run_sdev_queue(sdev);
}

// Fits scsi_device_quiesce to the iterator's callback type. The result is dropped, so the caller
// does not learn of a device that refused.
static void device_quiesce_fn(scsi_device *sdev, void *)
{
	(void)scsi_device_quiesce(sdev);
}

static void device_resume_fn(scsi_device *sdev, void *)
{
	scsi_device_resume(sdev);
}

extern "C" void scsi_target_quiesce(scsi_target *starget)
{
	starget_for_each_device(starget, nullptr, device_quiesce_fn);
}

extern "C" void scsi_target_resume(scsi_target *starget)
{
	starget_for_each_device(starget, nullptr, device_resume_fn);
}
