// Futex keys and their hash: a futex is named by the page it lives in, so
// that every process mapping a shared page sees the same key.
#include "vorix/futex.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/jhash.h"
#include "vorix/mm.h"

extern "C" void futex_key_private(unsigned long uaddr, mm_struct *mm, futex_key *key)
{
	key->word = uaddr & PAGE_MASK;
	key->ptr = mm;
	key->offset = (int)(uaddr % PAGE_SIZE);
}

extern "C" int futex_key_for_page(unsigned long uaddr, mm_struct *mm, page *pg, bool ro, futex_key *key)
{
	address_space *mapping = pg->mapping;
	int offset = (int)(uaddr % PAGE_SIZE);

	// A page truncated under us lost its mapping and is worth another
	// look; a kernel page (the zero page, the vsyscall page) never has one.
	if (!mapping)
		return PageReserved(pg) ? -EFAULT : -EAGAIN;
	if ((unsigned long)mapping & PAGE_MAPPING_ANON) {
		// A read-only anonymous page may be replaced by a copy at the
		// next write: its key would not last.
		if (ro)
			return -EFAULT;
		key->word = uaddr & PAGE_MASK;
		key->ptr = mm;
		key->offset = offset | FUT_OFF_MMSHARED;
		return 0;
	}
	key->word = pg->index;
	key->ptr = mapping->host;
	key->offset = offset | FUT_OFF_INODE;
	return 0;
}

extern "C" unsigned int futex_hash_index(const futex_key *key)
{
	u32 words[(sizeof(key->word) + sizeof(key->ptr)) / 4];
	__builtin_memcpy(words, &key->word, sizeof(key->word));
	__builtin_memcpy((char *)words + sizeof(key->word), &key->ptr, sizeof(key->ptr));
	return jhash2(words, sizeof(words) / 4, (u32)key->offset) & (FUTEX_HASHSIZE - 1);
}
