// The default colour map, read and replaced from user space.
#include "vorix/vt_kern.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/uaccess.h"

extern "C" int vc_cons_allocated(unsigned i);

// Process context. A byte that faults does not stop the copy: the rest of
// the map still moves, and the call reports -EFAULT afterwards.
int con_set_cmap(const unsigned char *arg)
{
	int ret = 0;
	acquire_console_mutex();
	for (int i = 0, k = 0; i < 16; i++) {
		unsigned char rgb[3];
		for (int c = 0; c < 3; c++, k++) {
			if (get_user(rgb[c], (unsigned char *)arg + k)) {
				rgb[c] = 0;
				ret = -EFAULT;
			}
		}
		default_red[i] = rgb[0];
		default_grn[i] = rgb[1];
		default_blu[i] = rgb[2];
	}
	for (unsigned i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i))
			reset_palette(vc_cons_data[i]);
	release_console_mutex();
	return ret;
}

int con_get_cmap(unsigned char *arg)
{
	int ret = 0;
	acquire_console_mutex();
	for (int i = 0, k = 0; i < 16; i++) {
		unsigned char rgb[3] = {default_red[i], default_grn[i], default_blu[i]};
		for (int c = 0; c < 3; c++, k++)
			if (put_user(rgb[c], arg + k))
				ret = -EFAULT;
	}
	release_console_mutex();
	return ret;
}
