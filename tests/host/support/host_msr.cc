// Host stand-in for the MSR instructions: no register exists, so safe
// accesses fail and plain reads give 0. Weak, so a test that models
// registers supplies its own.
#include <cerrno>
#include <cstdint>

extern "C" __attribute__((weak)) int host_rdmsr(uint32_t, uint64_t *val, bool, uint32_t)
{
	*val = 0;
	return -EIO;
}
extern "C" __attribute__((weak)) int host_wrmsr(uint32_t, uint64_t, bool, uint32_t) { return -EIO; }
