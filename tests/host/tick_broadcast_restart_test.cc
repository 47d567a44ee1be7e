// The one-shot broadcast after the last processor served by it asked to
// be let go: its device was shut down, and a later request for the
// broadcast must find it armed again when an idle processor relies on it.
// Its own story because a forced request (as the other stories make)
// would keep the processor in the mask for good.
#include "tick_fakes.h"

static fake_dev hpet, lapic0, lapic1;
static const ktime_t MS = 1000000;

TEST(TickBroadcastRestart, BothProcessorsRunOneShot)
{
	tick_init();
	cur_cpu = 0;
	make_dev(&hpet, "hpet", feat_periodic | feat_oneshot, 50, 0);
	make_dev(&lapic0, "lapic", LAPIC_FEATURES, 100, 0);
	clockevents_register_device(&hpet.evt);
	clockevents_register_device(&lapic0.evt);
	cur_cpu = 1;
	make_dev(&lapic1, "lapic", LAPIC_FEATURES, 100, 1);
	clockevents_register_device(&lapic1.evt);
	ASSERT_EQ(tick_get_broadcast_device()->evtdev, &hpet.evt);

	fake_now = 1000 * MS;
	tick_next_period = fake_now + MS;
	for (int c = 0; c < 2; c++) {
		cur_cpu = c;
		EXPECT_EQ(tick_init_highres(), 0);
	}
	EXPECT_TRUE(tick_broadcast_oneshot_active());
	EXPECT_EQ(hpet.evt.event_handler, tick_handle_oneshot_broadcast);
	EXPECT_EQ(hpet.evt.mode, mode_oneshot);
}

TEST(TickBroadcastRestart, AnIdleProcessorIsWokenAfterTheBroadcastWasStoppedAndStartedAgain)
{
	int cpu = 1;
	cur_cpu = 1;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	ASSERT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);
	// The last one out: the broadcast device stops.
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
	ASSERT_EQ(mask_word(tick_get_broadcast_mask()), 0UL);
	EXPECT_EQ(hpet.evt.mode, mode_shutdown);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	ASSERT_EQ(mask_word(tick_get_broadcast_mask()), 0x2UL);

	// Processor 1 goes idle with its event 2 ms away: only the broadcast
	// device can wake it, so that device must really fire.
	const ktime_t t = fake_now;
	ASSERT_EQ(tick_program_event(t + 2 * MS, 0), 0);
	int programs = hpet.programs;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
	EXPECT_EQ(lapic1.evt.mode, mode_shutdown);
	EXPECT_EQ(mask_word(tick_get_broadcast_oneshot_mask()), 0x2UL);
	EXPECT_EQ(hpet.evt.mode, mode_oneshot);
	EXPECT_EQ(hpet.programs, programs + 1);
	EXPECT_EQ(hpet.evt.next_event, t + 2 * MS);

	// Its interrupt, taken by processor 0, sends processor 1 its event.
	fake_now = t + 2 * MS;
	cur_cpu = 0;
	ipis.clear();
	hpet.evt.event_handler(&hpet.evt);
	EXPECT_EQ(ipis, std::vector<unsigned long>{0x2UL});
}
