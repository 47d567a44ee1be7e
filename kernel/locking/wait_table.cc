// The bit-wait queues: each memory zone owns a power-of-two table of
// queues shared by every word in its pages.
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/wait.h"

extern "C" wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
	struct zone *zone = page_zone(virt_to_page(word));

	return &zone->wait_table[wait_bit_hash(word, bit, (unsigned)zone->wait_table_bits)];
}
