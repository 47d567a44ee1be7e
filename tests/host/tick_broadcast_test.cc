// The periodic side of the broadcast tick over fake devices: which device
// becomes the broadcast device, a placeholder per-CPU device served by it,
// delivery to the own processor and by IPI to the others, and the on,
// off and force requests of processors whose device stops in deep idle.
// One story: the tick layer's state carries from one case to the next.
#include "tick_fakes.h"

static fake_dev hpet, stopper, lapic0, lapic1, lapic2;

TEST(TickBroadcast, TheDeviceThatKeepsRunningBecomesTheBroadcastDevice)
{
	tick_init();
	cur_cpu = 0;
	make_dev(&hpet, "hpet", feat_periodic | feat_oneshot, 50, 0);
	make_dev(&lapic0, "lapic", LAPIC_FEATURES, 100, 0);
	make_dev(&stopper, "stopper", LAPIC_FEATURES, 300, 7);
	clockevents_register_device(&hpet.evt);
	EXPECT_EQ(tick_get_device(0)->evtdev, &hpet.evt);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, nullptr);

	// The APIC timer takes the tick; the HPET is offered again and
	// becomes the broadcast device, idle while nobody needs it.
	clockevents_register_device(&lapic0.evt);
	EXPECT_EQ(tick_get_device(0)->evtdev, &lapic0.evt);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, &hpet.evt);
	EXPECT_TRUE(tick_is_broadcast_device(&hpet.evt));
	EXPECT_FALSE(tick_is_broadcast_device(nullptr));
	EXPECT_EQ(hpet.evt.mode, mode_shutdown);
	EXPECT_EQ(lapic0.evt.mode, mode_periodic);

	// A better-rated device that itself stops in idle is refused.
	clockevents_register_device(&stopper.evt);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, &hpet.evt);
	EXPECT_EQ(stopper.evt.mode, mode_unused);
}

TEST(TickBroadcast, AnEquallyRatedDeviceDoesNotDisplaceTheBroadcastDevice)
{
	static fake_dev twin;	// registered devices stay listed
	cur_cpu = 0;
	make_dev(&twin, "hpet-twin", feat_periodic | feat_oneshot, 50, 0);
	clockevents_register_device(&twin.evt);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, &hpet.evt);
	EXPECT_EQ(hpet.evt.mode, mode_shutdown);
	EXPECT_EQ(twin.evt.mode, mode_unused);
}

TEST(TickBroadcast, APlaceholderDeviceIsServedByTheBroadcastDevice)
{
	cur_cpu = 1;
	make_dev(&lapic1, "lapic", LAPIC_FEATURES | feat_dummy, 100, 1);
	clockevents_register_device(&lapic1.evt);
	EXPECT_EQ(tick_get_device(1)->evtdev, &lapic1.evt);
	EXPECT_EQ(lapic1.evt.event_handler, tick_handle_periodic);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);
	EXPECT_EQ(hpet.evt.mode, mode_periodic);
	EXPECT_EQ(hpet.evt.event_handler, tick_handle_periodic_broadcast);

	cur_cpu = 2;
	make_dev(&lapic2, "lapic", feat_periodic | feat_oneshot, 150, 2);
	clockevents_register_device(&lapic2.evt);
	EXPECT_EQ(lapic2.evt.mode, mode_periodic);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);
}

// The broadcast interrupt on processor `on`: which processors got an IPI
// and which own handlers ran.
static void broadcast_tick_on(int on)
{
	cur_cpu = on;
	ipis.clear();
	clockevent *bc = tick_get_broadcast_device()->evtdev;
	bc->event_handler(bc);
}

TEST(TickBroadcast, DeliveryRunsTheOwnHandlerAndSendsTheRestByIpi)
{
	int before1 = process_ticks[1];
	broadcast_tick_on(0);
	EXPECT_EQ(ipis, std::vector<unsigned long>{0x2UL});
	EXPECT_EQ(process_ticks[1], before1);	// the IPI runs it there

	broadcast_tick_on(1);
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(process_ticks[1], before1 + 1);

	// An offline processor is left out.
	cpumask_clear_cpu(1, &fake_online);
	broadcast_tick_on(0);
	EXPECT_TRUE(ipis.empty());
	cpumask_set_cpu(1, &fake_online);
}

TEST(TickBroadcast, OnOffAndForceRequests)
{
	int cpu;
	host_log_take();

	// A processor that is not online: reported, nothing changes.
	cur_cpu = 0;
	cpu = 5;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	EXPECT_EQ(host_log_take(), "<3>tick-broadcast: ignoring broadcast for offline CPU #5\n");
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);

	// A device that keeps running in idle needs no help.
	cur_cpu = cpu = 2;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);
	EXPECT_EQ(lapic2.evt.mode, mode_periodic);

	// On: the own device stops and the broadcast device ticks for it,
	// including the timekeeping duties of processor 0.
	cur_cpu = cpu = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x3UL);
	EXPECT_EQ(lapic0.evt.mode, mode_shutdown);
	int timer_before = do_timer_ticks, own_before = process_ticks[0];
	broadcast_tick_on(0);
	EXPECT_EQ(do_timer_ticks, timer_before + 1);
	EXPECT_EQ(process_ticks[0], own_before + 1);
	EXPECT_EQ(ipis, std::vector<unsigned long>{0x2UL});

	// Off: the own periodic tick comes back.
	cur_cpu = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);
	EXPECT_EQ(lapic0.evt.mode, mode_periodic);

	// After force, off is ignored for good.
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x3UL);
	EXPECT_EQ(lapic0.evt.mode, mode_shutdown);
	EXPECT_EQ(hpet.evt.mode, mode_periodic);
}

TEST(TickBroadcast, SuspendAndResume)
{
	// Processor 0 is served by the broadcast device, processor 2 is not.
	ASSERT_EQ(mask_word(tick_get_broadcast_mask()), 0x3UL);
	cur_cpu = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	EXPECT_EQ(lapic0.evt.mode, mode_shutdown);
	EXPECT_EQ(hpet.evt.mode, mode_shutdown);
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	EXPECT_EQ(hpet.evt.mode, mode_periodic);
	EXPECT_EQ(hpet.evt.event_handler, tick_handle_periodic_broadcast);
	// Its own device stays out of the way of the broadcast tick.
	EXPECT_EQ(lapic0.evt.mode, mode_resume);

	cur_cpu = 2;
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	EXPECT_EQ(lapic2.evt.mode, mode_shutdown);
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	EXPECT_EQ(lapic2.evt.mode, mode_periodic);
	EXPECT_EQ(lapic2.evt.event_handler, tick_handle_periodic);
}

TEST(TickBroadcast, TheDeviceStopsWhenTheLastServedProcessorGoes)
{
	unsigned int cpu = 1;
	cur_cpu = 0;
	cpumask_clear_cpu(1, &fake_online);
	clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x1UL);
	EXPECT_EQ(tick_get_device(1)->evtdev, nullptr);
	EXPECT_EQ(hpet.evt.mode, mode_periodic);

	cpu = 0;
	tick_shutdown_broadcast(&cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x0UL);
	EXPECT_EQ(hpet.evt.mode, mode_shutdown);
	EXPECT_EQ(hpet.evt.next_event, KTIME_MAX);
}

TEST(TickBroadcast, ADeadProcessorsDeviceIsNotOfferedAgain)
{
	// Processor 2's device keeps running in idle and is better rated than
	// the broadcast device: were it offered again it would take over.
	unsigned int cpu = 2;
	cur_cpu = 0;
	cpumask_clear_cpu(2, &fake_online);
	clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu);
	EXPECT_EQ(tick_get_device(2)->evtdev, nullptr);
	EXPECT_EQ(lapic2.evt.mode, mode_unused);

	static fake_dev pit;	// registered devices stay listed
	make_dev(&pit, "pit", feat_periodic | feat_oneshot, 0, 0);
	clockevents_register_device(&pit.evt);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, &hpet.evt);
	EXPECT_EQ(lapic2.evt.mode, mode_unused);
	EXPECT_EQ(tick_get_device(0)->evtdev, &lapic0.evt);
	cpumask_set_cpu(2, &fake_online);
}

static fake_dev oneshot_bc;

TEST(TickBroadcast, AOneShotOnlyBroadcastDeviceEmulatesThePeriod)
{
	int cpu = 0;
	cur_cpu = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
	ASSERT_EQ(mask_word(tick_get_broadcast_mask()), 0x1UL);

	// A better broadcast device takes over the running periodic broadcast.
	make_dev(&oneshot_bc, "oneshot-bc", feat_oneshot, 60, 0);
	clockevents_register_device(&oneshot_bc.evt);
	ASSERT_EQ(tick_get_broadcast_device()->evtdev, &oneshot_bc.evt);
	ASSERT_EQ(oneshot_bc.evt.event_handler, tick_handle_periodic_broadcast);
	EXPECT_EQ(oneshot_bc.evt.mode, mode_oneshot);
	EXPECT_EQ(oneshot_bc.evt.next_event, tick_next_period);
	EXPECT_EQ(hpet.evt.mode, mode_unused);

	// Its interrupt comes 2.5 periods late: every period already past is
	// delivered before the next one is programmed.
	ktime_t last = oneshot_bc.evt.next_event;
	fake_now = last + 2500000;
	oneshot_bc.fail_before = fake_now;
	int own = process_ticks[0];
	broadcast_tick_on(0);
	EXPECT_EQ(process_ticks[0], own + 3);
	EXPECT_EQ(oneshot_bc.evt.next_event, last + 3 * tick_period);
}

TEST(TickBroadcast, ADeviceThatKeepsRunningInIdleLeavesTheBroadcast)
{
	static fake_dev arat;
	make_dev(&arat, "lapic", feat_periodic | feat_oneshot, 150, 0);
	cur_cpu = 0;
	clockevents_register_device(&arat.evt);
	EXPECT_EQ(tick_get_device(0)->evtdev, &arat.evt);
	EXPECT_EQ(arat.evt.mode, mode_periodic);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0x0UL);
	// The broadcast tick no longer runs its handler as well.
	int own = process_ticks[0];
	fake_now = oneshot_bc.evt.next_event;
	broadcast_tick_on(0);
	EXPECT_EQ(process_ticks[0], own);
}

TEST(TickBroadcast, InterruptEntryLeavesAnUnwatchedDeviceAlone)
{
	// Processor 0 ticks periodically from its own device; an interrupt
	// taken while idle must not turn that device to one-shot (it would
	// stop ticking, nothing having programmed it).
	cur_cpu = 0;
	clockevent *dev = tick_get_device(0)->evtdev;
	ASSERT_EQ(dev->mode, mode_periodic);
	ASSERT_FALSE(cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
	tick_check_oneshot_broadcast(0);
	EXPECT_EQ(dev->mode, mode_periodic);
}
