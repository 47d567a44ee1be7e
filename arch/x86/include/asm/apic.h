#pragma once
// The local APIC and the APIC driver table through which every access to
// it goes (arch/x86/kernel/apic/).
#include "asm/apicdef.h"
#include "asm/fixmap.h"
#include "asm/irq_vectors.h"
#include "vorix/bitops.h"
#include "vorix/compiler.h"
#include "asm/percpu.h"
#include "vorix/cpumask.h"
#include "vorix/types.h"

struct mpc_table;
struct regs_frame;
struct sys_device;

#define APIC_BASE (fix_to_virt(FIX_APIC_BASE))

// An NMI is sent as delivery mode NMI, without a vector number.
#define NMI_VECTOR 0x02

// APIC verbosity levels of the option "apic".
#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

// The APIC driver table: 44 words, the 32-bit pairs sharing one word.
struct apic {
	const char *name;
	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	int (*apic_id_registered)(void);
	u32 irq_delivery_mode;
	u32 irq_dest_mode;
	const cpumask *(*target_cpus)(void);
	int disable_esr;
	u32 dest_logical;
	unsigned long (*check_apicid_used)(unsigned long bitmap, int apicid);
	unsigned long (*check_apicid_present)(int apicid);
	void (*vector_allocation_domain)(int cpu, cpumask *retmask);
	void (*init_apic_ldr)(void);
	void (*ioapic_phys_id_map)(unsigned long *phys_map, unsigned long *retmap);
	void (*setup_apic_routing)(void);
	int (*multi_timer_check)(int apic, int irq);
	int (*apicid_to_node)(int logical_apicid);
	int (*cpu_to_logical_apicid)(int cpu);
	int (*cpu_present_to_apicid)(int mps_cpu);
	void (*apicid_to_cpu_present)(int phys_apicid, unsigned long *retmap);
	void (*setup_portio_remap)(void);
	int (*check_phys_apicid_present)(int phys_apicid);
	void (*enable_apic_mode)(void);
	int (*phys_pkg_id)(int cpuid_apic, int index_msb);
	int (*mps_oem_check)(mpc_table *mpc, char *oem, char *productid);
	unsigned int (*get_apic_id)(unsigned long x);
	unsigned long (*set_apic_id)(unsigned int id);
	unsigned long apic_id_mask;
	unsigned int (*cpu_mask_to_apicid)(const cpumask *mask);
	unsigned int (*cpu_mask_to_apicid_and)(const cpumask *mask, const cpumask *andmask);
	void (*send_IPI_mask)(const cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);
	int trampoline_phys_low;
	int trampoline_phys_high;
	void (*wait_for_init_deassert)(int *deassert);
	void (*smp_callin_clear_local_apic)(void);
	void (*inquire_remote_apic)(int apicid);
	u32 (*read)(u32 reg);
	void (*write)(u32 reg, u32 v);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
};
static_assert(sizeof(apic) == 44 * 8);
static_assert(__builtin_offsetof(apic, irq_delivery_mode) == 4 * 8);
static_assert(__builtin_offsetof(apic, disable_esr) == 6 * 8);
static_assert(__builtin_offsetof(apic, get_apic_id) == 23 * 8);
static_assert(__builtin_offsetof(apic, send_IPI_mask) == 28 * 8);
static_assert(__builtin_offsetof(apic, trampoline_phys_low) == 34 * 8);
static_assert(__builtin_offsetof(apic, read) == 38 * 8);
static_assert(__builtin_offsetof(apic, safe_wait_icr_idle) == 43 * 8);

// The saved state of the local APIC over suspend.
struct apic_pm_state_rec {
	int active;
	u32 apic_id;
	u32 apic_taskpri;
	u32 apic_ldr;
	u32 apic_dfr;
	u32 apic_spiv;
	u32 apic_lvtt;
	u32 apic_lvtpc;
	u32 apic_lvt0;
	u32 apic_lvt1;
	u32 apic_lvterr;
	u32 apic_tmict;
	u32 apic_tdcr;
	u32 apic_thmr;
};

__BEGIN_C
extern struct apic *apic;
extern struct apic apic_flat;
extern struct apic apic_physflat;
extern struct apic *apic_probe[];

extern int disable_apic;
extern int apic_verbosity;
// printk (vorix/printk.h) at or below the "apic=" verbosity.
#define apic_printk(v, ...)                     \
	do {                                    \
		if ((v) <= apic_verbosity)      \
			printk(__VA_ARGS__);    \
	} while (0)
extern int x2apic_mode;
extern unsigned long apic_phys;
extern int boot_cpu_physical_apicid;
extern int apic_version[MAX_APICS];
// The APIC IDs of the present processors: one bit for each 8-bit ID, as
// firmware numbers packages and cores sparsely.
struct physid_mask_t {
	unsigned long mask[MAX_APICS / 64];
};
extern physid_mask_t phys_cpu_present_map;
extern unsigned int num_processors;
extern unsigned int disabled_cpus;
extern unsigned int total_cpus;
extern unsigned int max_physical_apicid;
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
extern unsigned int calibration_result;
extern apic_pm_state_rec apic_pm_state;
extern int nmi_watchdog;
extern int pic_mode;
extern int smp_found_config;
extern unsigned long mp_lapic_addr;
// The processors released at start-up.
extern cpumask *cpu_callout_mask;

// Firmware APIC IDs by CPU number: the early tables until the per-CPU
// areas exist.
DECLARE_PER_CPU(u16, x86_cpu_to_apicid);
DECLARE_PER_CPU(u16, x86_bios_cpu_apicid);
extern u16 *x86_cpu_to_apicid_early_ptr;
extern u16 *x86_bios_cpu_apicid_early_ptr;

// Register access of the flat drivers and the dummies used without an APIC.
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
u32 native_apic_read_dummy(u32 reg);
void native_apic_write_dummy(u32 reg, u32 v);
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 id);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);

// Register access through the driver table, and the end of an interrupt;
// any context.
u32 apic_read(u32 reg);
void apic_write(u32 reg, u32 v);
void ack_APIC_irq(void);

// Local APIC set-up and tear-down (arch/x86/kernel/apic/apic.cc).
void init_apic_mappings(void);
void early_init_lapic_mapping(void);
int verify_local_APIC(void);
void init_bsp_APIC(void);
void connect_bsp_APIC(void);
void sync_Arb_IDs(void);
int APIC_init_uniprocessor(void);
void enable_IR_x2apic(void);
int apic_is_clustered_box(void);
void setup_local_APIC(void);
void end_local_APIC_setup(void);
void enable_NMI_through_LVT0(void);
unsigned int lapic_get_maxlvt(void);
int hard_smp_processor_id(void);
u8 setup_APIC_eilvt_ibs(u8 vector, u8 msg_type, u8 mask);
u8 setup_APIC_eilvt_mce(u8 vector, u8 msg_type, u8 mask);
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void disconnect_bsp_APIC(int virt_wire_setup);
int lapic_suspend(sys_device *dev, int state);
int lapic_resume(sys_device *dev);
void generic_processor_info(int apicid, int version);
void prefill_possible_map(void);
void clear_boot_cpu_apic(void);
int is_vsmp_box(void);
void vsmp_init(void);

// The local APIC timer.
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void setup_APIC_timer(void);
[[nodiscard]] int setup_profiling_timer(unsigned int multiplier);

// Driver operations shared by the two flat drivers (apic_flat_64.cc).
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void default_setup_apic_routing(void);
int default_cpu_present_to_apicid(int mps_cpu);
int default_check_phys_apicid_present(int phys_apicid);
void default_inquire_remote_apic(int apicid);
unsigned long set_apic_id(unsigned int id);
int apicid_phys_pkg_id(int initial_apic_id, int index_msb);

// Sending inter-processor interrupts (ipi.cc). The raw senders run with
// interrupts disabled by their callers.
void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest);
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest);
void apic_send_IPI_self(int vector);
void apic_send_IPI_mask(const cpumask *mask, int vector);
void native_smp_send_reschedule(int cpu);
void smp_send_reschedule_allbutself(void);
void native_send_call_func_ipi(const cpumask *mask);
void native_send_call_func_single_ipi(int cpu);
void native_stop_other_cpus(int wait);
__END_C

static inline u64 apic_icr_read(void) { return apic->icr_read(); }
static inline void apic_icr_write(u32 low, u32 high) { apic->icr_write(low, high); }
static inline void apic_wait_icr_idle(void) { apic->wait_icr_idle(); }
static inline u32 safe_apic_wait_icr_idle(void) { return apic->safe_wait_icr_idle(); }

static inline bool physid_isset(int apicid, const physid_mask_t *map)
{
	return apicid >= 0 && apicid < MAX_APICS && test_bit(apicid, map->mask);
}
static inline void physid_set(int apicid, physid_mask_t *map)
{
	if (apicid >= 0 && apicid < MAX_APICS)
		__set_bit(apicid, map->mask);
}
static inline void physid_set_mask_of_physid(int apicid, physid_mask_t *map)
{
	*map = physid_mask_t{};
	physid_set(apicid, map);
}

static inline unsigned int read_apic_id_reg(void) { return apic->get_apic_id(apic_read(APIC_ID)); }
