// EHCI transfer descriptor arithmetic: buffer pages and status codes, apart
// from the controller so that the host tests share them.
#include "drivers/usb/host/ehci.h"
#include "vorix/errno.h"

unsigned int ehci_qtd_fill(ehci_qtd *qtd, u64 addr, unsigned int len, unsigned int token, unsigned int maxpacket)
{
	qtd->hw_buf[0] = (u32)addr;
	qtd->hw_buf_hi[0] = (u32)(addr >> 32);
	unsigned int count = 0x1000 - (unsigned int)(addr & 0x0fff);
	for (int i = 1; i < 5; i++)
		qtd->hw_buf[i] = qtd->hw_buf_hi[i] = 0;
	if (len < count) {
		count = len;
	} else {
		addr = (addr + 0x1000) & ~0x0fffull;
		for (int i = 1; count < len && i < 5; i++) {
			qtd->hw_buf[i] = (u32)addr;
			qtd->hw_buf_hi[i] = (u32)(addr >> 32);
			addr += 0x1000;
			count = count + 0x1000 < len ? count + 0x1000 : len;
		}
		// A qTD that cannot take everything ends on a packet boundary, so
		// that only the last one of a transfer may be short.
		if (count != len && maxpacket)
			count -= count % maxpacket;
	}
	qtd->hw_token = (count << 16) | token;
	qtd->length = count;
	return count;
}

int ehci_qtd_status(u32 token, bool is_in)
{
	if (token & QTD_STS_ACTIVE)
		return -EINPROGRESS;
	if (!(token & QTD_STS_HALT))
		return 0;
	if (token & QTD_STS_BABBLE)
		return -EOVERFLOW;
	if (token & QTD_STS_DBE)
		return is_in ? -ENOSR : -ECOMM;
	if (token & QTD_STS_MMF)
		return -EPROTO;
	if (token & QTD_STS_XACT)
		return QTD_CERR(token) ? -EPIPE : -EPROTO;
	// Halted with retries left and nothing else wrong: a STALL.
	return -EPIPE;
}
