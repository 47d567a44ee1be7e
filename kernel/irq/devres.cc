// Interrupt handlers managed with a device: freed with the device's other
// resources when its driver unbinds or its probe fails.
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/irq.h"

struct irq_devres {
	unsigned int irq;
	void *cookie;
};

static void devm_irq_release(device *, void *res)
{
	auto *this_res = (irq_devres *)res;
	free_irq(this_res->irq, this_res->cookie);
}

static int devm_irq_match(device *, void *res, void *data)
{
	auto *this_res = (irq_devres *)res, *match_data = (irq_devres *)data;
	return this_res->irq == match_data->irq && this_res->cookie == match_data->cookie;
}

extern "C" {
// Process context; the errors of request_threaded_irq, or -ENOMEM.
int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			      unsigned long irqflags, const char *devname, void *cookie)
{
	auto *dr = (irq_devres *)devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, cookie);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->cookie = cookie;
	devres_add(dev, dr);
	return 0;
}

// Frees the handler at once; a handler the device does not manage is
// still freed, with a warning.
void devm_free_irq(device *dev, unsigned int irq, void *cookie)
{
	irq_devres match_data = {irq, cookie};

	free_irq(irq, cookie);
	(void)WARN_ON_AT(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data), "kernel/irq/devres", 92);
}
}
