// Where commands come from: two shared pools (normal and ISA-DMA memory),
// each a cache of commands and one of sense buffers alive while a host or
// a generic user needs it, and per host one reserve command that keeps
// I/O going when the pool has nothing to give.
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/bug.h"

// The shared command pools: normal memory and ISA-DMA memory, each with a
// cache of commands and one of sense buffers, alive while a host uses it.
struct scsi_host_cmd_pool {
	kmem_cache *cmd_slab;
	kmem_cache *sense_slab;
	unsigned int users;
	const char *cmd_name;
	const char *sense_name;
	unsigned long slab_flags;
	gfp_t gfp_mask;
};
static scsi_host_cmd_pool scsi_cmd_pool = {
	.cmd_name = "scsi_cmd_cache", .sense_name = "scsi_sense_cache", .slab_flags = SLAB_HWCACHE_ALIGN};
static scsi_host_cmd_pool scsi_cmd_dma_pool = {.cmd_name = "scsi_cmd_cache(DMA)",
					       .sense_name = "scsi_sense_cache(DMA)",
					       .slab_flags = SLAB_HWCACHE_ALIGN,
					       .gfp_mask = __GFP_DMA};
static DEFINE_MUTEX(host_cmd_pool_mutex);

static scsi_host_cmd_pool *scsi_get_host_cmd_pool(gfp_t gfp)
{
	scsi_host_cmd_pool *pool = (gfp & __GFP_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
	scsi_host_cmd_pool *ret = nullptr;
	mutex_lock(&host_cmd_pool_mutex);
	if (!pool->users) {
		pool->cmd_slab = kmem_cache_create(pool->cmd_name, sizeof(scsi_cmnd), 0, pool->slab_flags, nullptr);
		if (!pool->cmd_slab)
			goto out;
		pool->sense_slab = kmem_cache_create(pool->sense_name, SCSI_SENSE_BUFFERSIZE, 0, pool->slab_flags, nullptr);
		if (!pool->sense_slab) {
			kmem_cache_destroy(pool->cmd_slab);
			goto out;
		}
	}
	pool->users++;
	ret = pool;
out:
	mutex_unlock(&host_cmd_pool_mutex);
	return ret;
}

static void scsi_put_host_cmd_pool(gfp_t gfp)
{
	scsi_host_cmd_pool *pool = (gfp & __GFP_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
	mutex_lock(&host_cmd_pool_mutex);
	BUG_ON(pool->users == 0);
	if (!--pool->users) {
		kmem_cache_destroy(pool->cmd_slab);
		kmem_cache_destroy(pool->sense_slab);
	}
	mutex_unlock(&host_cmd_pool_mutex);
}

static scsi_cmnd *scsi_pool_alloc_command(scsi_host_cmd_pool *pool, gfp_t gfp)
{
	auto *cmd = (scsi_cmnd *)kmem_cache_zalloc(pool->cmd_slab, gfp | pool->gfp_mask);
	if (!cmd)
		return nullptr;
	cmd->sense_buffer = (u8 *)kmem_cache_alloc(pool->sense_slab, gfp | pool->gfp_mask);
	if (!cmd->sense_buffer) {
		kmem_cache_free(pool->cmd_slab, cmd);
		return nullptr;
	}
	return cmd;
}

static void scsi_pool_free_command(scsi_host_cmd_pool *pool, scsi_cmnd *cmd)
{
	kmem_cache_free(pool->sense_slab, cmd->sense_buffer);
	kmem_cache_free(pool->cmd_slab, cmd);
}

static gfp_t scsi_host_gfp(const Scsi_Host *shost)
{
	return shost->hostt->unchecked_isa_dma ? (gfp_t)__GFP_DMA : (gfp_t)0;
}

// Under memory pressure the host's reserve keeps at least one command
// going, so that a request in flight can always finish.
extern "C" scsi_cmnd *__scsi_get_command(Scsi_Host *shost, gfp_t gfp)
{
	scsi_cmnd *cmd = scsi_pool_alloc_command(shost->cmd_pool, gfp | __GFP_NOWARN);
	if (likely(cmd))
		return cmd;
	unsigned long flags;
	spin_lock_irqsave(&shost->free_list_lock, flags);
	if (!list_empty(&shost->free_list)) {
		cmd = list_first_entry(&shost->free_list, scsi_cmnd, device_link);
		list_del_init(&cmd->device_link);
	}
	spin_unlock_irqrestore(&shost->free_list_lock, flags);
	if (cmd) {
		u8 *sense = cmd->sense_buffer;
		memset(cmd, 0, sizeof(*cmd));
		cmd->sense_buffer = sense;
	}
	return cmd;
}

extern "C" void __scsi_put_command(Scsi_Host *shost, scsi_cmnd *cmd, device *)
{
	unsigned long flags;
	spin_lock_irqsave(&shost->free_list_lock, flags);
	if (unlikely(list_empty(&shost->free_list))) {
		list_add(&cmd->device_link, &shost->free_list);
		cmd = nullptr;
	}
	spin_unlock_irqrestore(&shost->free_list_lock, flags);
	if (likely(cmd))
		scsi_pool_free_command(shost->cmd_pool, cmd);
}

extern "C" scsi_cmnd *scsi_allocate_command(gfp_t gfp)
{
	scsi_host_cmd_pool *pool = scsi_get_host_cmd_pool(gfp);
	if (!pool)
		return nullptr;
	scsi_cmnd *cmd = scsi_pool_alloc_command(pool, gfp);
	if (!cmd)
		scsi_put_host_cmd_pool(gfp);
	return cmd;
}

extern "C" void scsi_free_command(gfp_t gfp, scsi_cmnd *cmd)
{
	// The look-up below takes a user of its own: drop it and the allocation's.
	scsi_host_cmd_pool *pool = scsi_get_host_cmd_pool(gfp);
	if (!pool)
		return;
	scsi_pool_free_command(pool, cmd);
	scsi_put_host_cmd_pool(gfp);
	scsi_put_host_cmd_pool(gfp);
}

extern "C" int scsi_setup_command_freelist(Scsi_Host *shost)
{
	gfp_t gfp = scsi_host_gfp(shost);
	spin_lock_init(&shost->free_list_lock);
	INIT_LIST_HEAD(&shost->free_list);
	shost->cmd_pool = scsi_get_host_cmd_pool(gfp);
	if (!shost->cmd_pool)
		return -ENOMEM;
	scsi_cmnd *cmd = scsi_pool_alloc_command(shost->cmd_pool, GFP_KERNEL | gfp);
	if (!cmd) {
		scsi_put_host_cmd_pool(gfp);
		shost->cmd_pool = nullptr;
		return -ENOMEM;
	}
	list_add(&cmd->device_link, &shost->free_list);
	return 0;
}

extern "C" void scsi_destroy_command_freelist(Scsi_Host *shost)
{
	if (!shost->cmd_pool)
		return;
	while (!list_empty(&shost->free_list)) {
		auto *cmd = list_first_entry(&shost->free_list, scsi_cmnd, device_link);
		list_del_init(&cmd->device_link);
		scsi_pool_free_command(shost->cmd_pool, cmd);
	}
	shost->cmd_pool = nullptr;
	scsi_put_host_cmd_pool(scsi_host_gfp(shost));
}

