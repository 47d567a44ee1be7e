// The memory report of allocation failures and the system-request key:
// the zones' state, then a count of every page frame by use.
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/vmstat.h"
#include "vorix/nmi.h"
#include "vorix/printk.h"

extern "C" void show_mem(void)
{
	unsigned long total = 0, reserved = 0, shared = 0, nonshared = 0;
	pglist_data *pgdat;

	printk(KERN_INFO "Mem-Info:\n");
	show_free_areas();
	for_each_online_pgdat(pgdat) {
		unsigned long end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
		for (unsigned long pfn = pgdat->node_start_pfn; pfn < end; pfn++) {
			// Before the hole test, so a long hole still shows progress.
			if (((pfn - pgdat->node_start_pfn) & 0x3fff) == 0)
				touch_nmi_watchdog();
			if (!pfn_valid(pfn))
				continue;
			page *page = pfn_to_page(pfn);
			total++;
			if (PageReserved(page))
				reserved++;
			else if (page_count(page) == 1)
				nonshared++;
			else if (page_count(page) > 1)
				shared += (unsigned long)page_count(page) - 1;
		}
	}
	printk(KERN_INFO "%lu pages RAM\n", total);
	printk(KERN_INFO "%lu pages reserved\n", reserved);
	printk(KERN_INFO "%lu pages shared\n", shared);
	printk(KERN_INFO "%lu pages non-shared\n", nonshared);
}
