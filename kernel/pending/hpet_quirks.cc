// Stand-in until the chipset quirks are built: no quirk recorded an HPET
// that the chipset hides, so there is none to re-enable on resume.
extern "C" void force_hpet_resume(void) {}
