// One-shot ticks and the one-shot broadcast over fake devices: forced
// programming and its growing minimum, the switch to one-shot mode (and
// its refusals), the broadcast device taking over the events of idle
// processors whose device stops, and its re-arming. One story: the tick
// layer's state carries from one case to the next.
#include "tick_fakes.h"

static fake_dev hpet, lapic0, lapic1, lapic2;
static const ktime_t MS = 1000000;

TEST(TickOneshot, WithoutABroadcastDeviceAProcessorKeepsItsOwnTick)
{
	tick_init();
	cur_cpu = 0;
	make_dev(&lapic0, "lapic", LAPIC_FEATURES, 100, 0);
	clockevents_register_device(&lapic0.evt);
	int cpu = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	EXPECT_EQ(mask_word(tick_get_broadcast_mask()), 0UL);
	EXPECT_EQ(lapic0.evt.mode, mode_periodic);
	// Its device stops in idle and nothing could wake it there.
	EXPECT_FALSE(tick_is_oneshot_available());

	make_dev(&hpet, "hpet", feat_periodic | feat_oneshot, 50, 0);
	clockevents_register_device(&hpet.evt);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, &hpet.evt);
	EXPECT_TRUE(tick_is_oneshot_available());

	cur_cpu = 1;
	make_dev(&lapic1, "lapic", LAPIC_FEATURES, 100, 1);
	clockevents_register_device(&lapic1.evt);
	cur_cpu = 2;
	make_dev(&lapic2, "lapic", LAPIC_FEATURES, 100, 2);
	clockevents_register_device(&lapic2.evt);
}

TEST(TickOneshot, ForcedProgrammingRaisesTheMinimumOfARefusingDevice)
{
	fake_dev d;
	make_dev(&d, "stubborn", feat_oneshot, 1, 0);
	d.evt.mode = mode_oneshot;
	d.evt.min_delta_ns = 0;
	fake_now = 1000 * MS;
	host_log_take();

	d.fail_count = 1;
	EXPECT_EQ(tick_dev_program_event(&d.evt, fake_now + MS, 0), -ETIME);
	EXPECT_EQ(d.programs, 1);

	// Nine refusals: the minimum grows after every third one.
	d.fail_count = 9;
	d.programs = 0;
	EXPECT_EQ(tick_dev_program_event(&d.evt, fake_now + MS, 1), 0);
	EXPECT_EQ(d.programs, 10);
	EXPECT_EQ(host_log_take(), "<4>CE: stubborn increasing min_delta_ns to 5000 nsec\n"
				   "<4>CE: stubborn increasing min_delta_ns to 7500 nsec\n"
				   "<4>CE: stubborn increasing min_delta_ns to 11250 nsec\n");
	EXPECT_EQ(d.evt.min_delta_ns, 11250u);
	EXPECT_EQ(d.evt.next_event, fake_now + 11250);

	// An expiry in the past is moved to the minimum from now.
	d.programs = 0;
	EXPECT_EQ(tick_dev_program_event(&d.evt, fake_now - MS, 1), 0);
	EXPECT_EQ(d.evt.next_event, fake_now + 11250);
	d.evt.name = nullptr;
	d.fail_count = 3;
	EXPECT_EQ(tick_dev_program_event(&d.evt, fake_now + MS, 1), 0);
	EXPECT_EQ(host_log_take(), "<4>CE: ? increasing min_delta_ns to 16875 nsec\n");

	// A small minimum grows by half too: only 0 jumps to 5 us.
	d.evt.min_delta_ns = 1000;
	d.fail_count = 3;
	EXPECT_EQ(tick_dev_program_event(&d.evt, fake_now + MS, 1), 0);
	EXPECT_EQ(host_log_take(), "<4>CE: ? increasing min_delta_ns to 1500 nsec\n");
}

TEST(TickOneshot, SwitchRefusals)
{
	fake_dev dummy, periodic_only;
	make_dev(&dummy, "lapic", LAPIC_FEATURES | feat_dummy, 100, 3);
	make_dev(&periodic_only, "pit", feat_periodic, 0, 3);
	struct {
		clockevent *dev;
		const char *msg;
	} cases[] = {
		{nullptr, " no tick device\n"},
		{&dummy.evt, " lapic is not functional.\n"},
		{&periodic_only.evt, " pit does not support one-shot mode.\n"},
	};
	cur_cpu = 3;
	host_log_take();
	for (auto &c : cases) {
		tick_get_device(3)->evtdev = c.dev;
		EXPECT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), -EINVAL);
		EXPECT_EQ(host_log_take(), std::string("<6>Clockevents: could not switch to one-shot mode:") + c.msg);
		EXPECT_EQ(tick_get_device(3)->mode, tickdev_periodic);
	}
	tick_get_device(3)->evtdev = nullptr;
	EXPECT_FALSE(tick_broadcast_oneshot_active());
}

TEST(TickOneshot, TheFirstSwitchSetsUpTheBroadcastDeviceForEveryone)
{
	// Processor 1 is on the periodic broadcast when the switch comes.
	cur_cpu = 1;
	int cpu = 1;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
	EXPECT_EQ(hpet.evt.mode, mode_periodic);

	fake_now = 1500 * MS;
	tick_next_period = fake_now + MS;
	cur_cpu = 2;	// takes the timekeeping with it
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(tick_get_device(2)->mode, tickdev_oneshot);
	EXPECT_EQ(lapic2.evt.mode, mode_oneshot);
	EXPECT_EQ(lapic2.evt.event_handler, hrtimer_interrupt);
	EXPECT_TRUE(tick_oneshot_mode_active());
	EXPECT_TRUE(tick_broadcast_oneshot_active());
	EXPECT_EQ(hpet.evt.mode, mode_oneshot);
	EXPECT_EQ(hpet.evt.event_handler, tick_handle_oneshot_broadcast);
	EXPECT_EQ(tick_do_timer_cpu, 2);
	// The processor still served periodically gets its next tick from the
	// one-shot broadcast device.
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x2UL);
	EXPECT_EQ(lapic1.evt.next_event, tick_next_period);
	EXPECT_EQ(hpet.evt.next_event, tick_next_period);

	// Later switches leave the broadcast device alone and only take their
	// own processor out of the mask.
	int programs = hpet.programs;
	cur_cpu = 1;
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x0UL);
	EXPECT_EQ(hpet.programs, programs);
	EXPECT_EQ(tick_do_timer_cpu, 2);
	cur_cpu = 0;
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(hpet.programs, programs);
}

// Processor `cpu` goes idle with its next event at `next`.
static void enter_idle(int cpu, ktime_t next)
{
	cur_cpu = cpu;
	clockevent *dev = tick_get_device(cpu)->evtdev;
	EXPECT_EQ(tick_program_event(next, 0), 0);
	EXPECT_EQ(dev->next_event, next);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, nullptr);
	EXPECT_EQ(dev->mode, mode_shutdown);
}

TEST(TickOneshot, IdleProcessorsAreWokenByTheBroadcastDeviceAtTheirEvent)
{
	const ktime_t t = 2000 * MS;
	fake_now = t;
	int before0 = hres_events[0];
	// The last event armed above finds nobody to wake and is not re-armed.
	cur_cpu = 0;
	ipis.clear();
	hpet.evt.event_handler(&hpet.evt);
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(hpet.evt.next_event, KTIME_MAX);

	enter_idle(0, t + 2 * MS);
	EXPECT_EQ(hpet.evt.next_event, t + 2 * MS);
	// A later event does not move the broadcast device.
	enter_idle(1, t + 5 * MS);
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x3UL);
	EXPECT_EQ(hpet.evt.next_event, t + 2 * MS);
	// A processor whose device keeps running is not watched.
	fake_dev arat;
	make_dev(&arat, "lapic", feat_periodic | feat_oneshot, 150, 3);
	arat.evt.mode = mode_oneshot;
	cur_cpu = 3;
	tick_get_device(3)->evtdev = &arat.evt;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, nullptr);
	EXPECT_EQ(arat.evt.mode, mode_oneshot);
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x3UL);
	tick_get_device(3)->evtdev = nullptr;

	// At 2 ms processor 0 runs its events (here, where the interrupt
	// came); processor 1 is not woken and the device is re-armed for it.
	fake_now = t + 2 * MS;
	cur_cpu = 0;
	ipis.clear();
	hpet.evt.event_handler(&hpet.evt);
	EXPECT_EQ(hres_events[0], before0 + 1);
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(hpet.evt.next_event, t + 5 * MS);
	// Its device stays off until it leaves idle, but keeps the next event.
	EXPECT_EQ(lapic0.evt.mode, mode_shutdown);
	EXPECT_EQ(lapic0.evt.next_event, t + 12 * MS);

	// Interrupt entry on the idle processor restarts its device; the exit
	// from idle reprograms it.
	tick_check_oneshot_broadcast(0);
	EXPECT_EQ(lapic0.evt.mode, mode_oneshot);
	int programs = lapic0.programs;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, nullptr);
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x2UL);
	EXPECT_EQ(lapic0.programs, programs + 1);
	EXPECT_EQ(lapic0.evt.next_event, t + 12 * MS);
	// A second exit changes nothing.
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, nullptr);
	EXPECT_EQ(lapic0.programs, programs + 1);
}

TEST(TickOneshot, ARearmThatIsAlreadyLateScansAgain)
{
	const ktime_t t = 2000 * MS;
	// The interrupt comes just before processor 1's event; by the time the
	// device would be re-armed that event has passed and the device refuses.
	fake_now = t + 5 * MS - 100000;
	fake_step = 60000;
	hpet.fail_count = 1;
	cur_cpu = 0;
	ipis.clear();
	hpet.evt.event_handler(&hpet.evt);
	fake_step = 0;
	EXPECT_EQ(ipis, std::vector<unsigned long>{0x2UL});
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x2UL);
	// Nothing is left to watch once processor 1's event was sent.
	lapic1.evt.next_event = KTIME_MAX;
	ipis.clear();
	hpet.evt.event_handler(&hpet.evt);
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(hpet.evt.next_event, KTIME_MAX);
}

TEST(TickOneshot, ResumeReprogramsTheOneShotDevicesForNow)
{
	fake_now = 3000 * MS;
	cur_cpu = 2;
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	EXPECT_EQ(lapic2.evt.mode, mode_shutdown);
	EXPECT_EQ(hpet.evt.mode, mode_shutdown);
	int programs = lapic2.programs;
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	EXPECT_EQ(hpet.evt.mode, mode_oneshot);
	EXPECT_EQ(lapic2.evt.mode, mode_oneshot);
	// "Now" has passed by the time it is programmed: the device's minimum.
	EXPECT_EQ(lapic2.programs, programs + 1);
	EXPECT_EQ(lapic2.evt.next_event, fake_now + 1000);
	EXPECT_EQ(lapic2.evt.event_handler, hrtimer_interrupt);
}

TEST(TickOneshot, ABetterDeviceTakesOverTheOneShotTick)
{
	static fake_dev arat;	// registered devices stay listed
	make_dev(&arat, "lapic", feat_periodic | feat_oneshot, 150, 2);
	cur_cpu = 2;
	const ktime_t next = fake_now + 5 * MS;
	ASSERT_EQ(tick_program_event(next, 0), 0);
	clockevents_register_device(&arat.evt);
	EXPECT_EQ(tick_get_device(2)->evtdev, &arat.evt);
	EXPECT_EQ(tick_get_device(2)->mode, tickdev_oneshot);
	EXPECT_EQ(arat.evt.event_handler, hrtimer_interrupt);
	EXPECT_EQ(arat.evt.mode, mode_oneshot);
	EXPECT_EQ(arat.evt.next_event, next);
	EXPECT_EQ(lapic2.evt.event_handler, clockevents_handle_noop);
	EXPECT_EQ(lapic2.evt.mode, mode_unused);
}

TEST(TickOneshot, ADeviceThatKeepsRunningInIdleIsNoLongerWatched)
{
	// Processor 1 is watched by the broadcast device when it gets a device
	// that keeps running in idle: the broadcast device no longer sends it
	// events of its own, on top of those of the new device.
	cur_cpu = 1;
	enter_idle(1, fake_now + 3 * MS);
	ASSERT_TRUE(cpumask_test_cpu(1, tick_get_broadcast_oneshot_mask()));
	static fake_dev arat1;	// registered devices stay listed
	make_dev(&arat1, "lapic", feat_periodic | feat_oneshot, 150, 1);
	clockevents_register_device(&arat1.evt);
	EXPECT_EQ(tick_get_device(1)->evtdev, &arat1.evt);
	EXPECT_FALSE(cpumask_test_cpu(1, tick_get_broadcast_oneshot_mask()));
	EXPECT_FALSE(cpumask_test_cpu(1, tick_get_broadcast_mask()));

	fake_now += 3 * MS;
	cur_cpu = 0;
	ipis.clear();
	hpet.evt.event_handler(&hpet.evt);
	EXPECT_TRUE(ipis.empty());
}
