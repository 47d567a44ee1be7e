#pragma once
// Speed arithmetic of the serial core, independent of any port record: the
// rate a request for 38400 stands for under the legacy speed flags, and the
// 16x clock divisor of a rate.
#include "vorix/compiler.h"

// Port-flag speed selections (the bits under UPF_SPD_MASK).
#define UPF_SPD_HI 0x0010u
#define UPF_SPD_VHI 0x0020u
#define UPF_SPD_CUST 0x0030u
#define UPF_SPD_SHI 0x1000u
#define UPF_SPD_WARP 0x1010u
#define UPF_SPD_MASK 0x1030u

__BEGIN_C
// The rate that stands for a requested 38400 under the port's speed flags.
unsigned int uart_spd_alt_rate(unsigned int port_flags);
// The divisor for baud on a UART clocked at uartclk, rounded to the nearest;
// 38400 with the custom selection gives custom_divisor. 0 for baud 0.
unsigned int uart_calc_divisor(unsigned int uartclk, unsigned int baud, unsigned int port_flags,
			       unsigned int custom_divisor);
__END_C
