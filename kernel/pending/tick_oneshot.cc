// Stand-in until one-shot ticks are built: the periodic tick never stops
// in idle, so an interrupt there has no ticks to catch up.
extern "C" void tick_check_idle(int cpu) {}
