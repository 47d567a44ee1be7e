// The "crypto" workqueue, on which IV generators drain the requests they
// had to queue.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/workqueue.h"

workqueue *kcrypto_wq;
EXPORT_SYMBOL_GPL(kcrypto_wq);

extern "C" int crypto_wq_init(void)
{
	kcrypto_wq = create_workqueue("crypto");
	if (unlikely(!kcrypto_wq))
		return -ENOMEM;
	return 0;
}
device_initcall(crypto_wq_init);
