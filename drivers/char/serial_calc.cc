// Serial speed arithmetic shared by the serial core and its UART drivers.
#include "vorix/serial_calc.h"

extern "C" {

unsigned int uart_spd_alt_rate(unsigned int flags)
{
	switch (flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		return 57600;
	case UPF_SPD_VHI:
		return 115200;
	case UPF_SPD_SHI:
		return 230400;
	case UPF_SPD_WARP:
		return 460800;
	default:
		return 38400;
	}
}

unsigned int uart_calc_divisor(unsigned int uartclk, unsigned int baud, unsigned int flags,
			       unsigned int custom_divisor)
{
	if (baud == 38400 && (flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return custom_divisor;
	if (baud == 0)
		return 0;
	// 64-bit so that fast clocks with high rates cannot wrap.
	unsigned long long b16 = 16ull * baud;
	return (unsigned int)(((unsigned long long)uartclk + 8ull * baud) / b16);
}

} // extern "C"
