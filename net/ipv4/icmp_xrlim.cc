// The token bucket that limits the ICMP messages sent towards one route.
#include "net/dst.h"
#include "net/icmp.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"

// Credit grows by one for each jiffy since the previous call, and an allowed message spends
// timeout of it; xrlim_allow merely keeps that state in the route entry.
int xrlim_allow_tokens(unsigned long *tokens, unsigned long *last, unsigned long now, int timeout)
{
	unsigned long t = *tokens + (now - *last);
	*last = now;
	// The cap permits bursts of six: with a timeout of 100, at most 600 is saved.
	if (t > (unsigned long)(6 * timeout))
		t = (unsigned long)(6 * timeout);
	int rc = 0;
	if (t >= (unsigned long)timeout) {
		t -= (unsigned long)timeout;
		rc = 1;
	}
	*tokens = t;
	return rc;
}

int xrlim_allow(dst_entry *dst, int timeout)
{
	unsigned long tokens = dst->rate_tokens;
	int rc = xrlim_allow_tokens(&tokens, &dst->rate_last, jiffies, timeout);
	dst->rate_tokens = (u32)tokens;
	return rc;
}
EXPORT_SYMBOL(xrlim_allow);
