// The namespace before any table: the predefined scopes and objects, and
// the _OSI method the interpreter answers itself.
#include "acpi/acpixf.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
u8 acpi_gbl_create_osi_method = 1;
}

// The interfaces the interpreter answers for itself; the command line
// may take some away.
static const char *const osi_strings[] = {
	"Windows 2000", "Windows 2001", "Windows 2001 SP1", "Windows 2001.1", "Windows 2001 SP2",
	"Windows 2001.1 SP1", "Windows 2006", "Windows 2006.1", "Windows 2006 SP1", "Windows 2009",
	"Extended Address Space Descriptor",
};
static bool osi_removed[sizeof(osi_strings) / sizeof(osi_strings[0])];

extern "C" acpi_status acpi_osi_invalidate(const char *interface)
{
	for (u32 i = 0; i < sizeof(osi_strings) / sizeof(osi_strings[0]); i++)
		if (!osi_removed[i] && !strcmp(osi_strings[i], interface)) {
			osi_removed[i] = true;
			return AE_OK;
		}
	return AE_NOT_FOUND;
}

static acpi_status osi_method(aml_object **args, u32 argc, aml_object **ret)
{
	if (argc < 1 || !args[0] || args[0]->type != ACPI_TYPE_STRING)
		return AE_AML_OPERAND_TYPE;
	const char *s = args[0]->string.ptr;
	bool yes = false;
	for (u32 i = 0; i < sizeof(osi_strings) / sizeof(osi_strings[0]); i++)
		if (!osi_removed[i] && !strcmp(osi_strings[i], s))
			yes = true;
	if (!yes)
		yes = ACPI_SUCCESS(acpi_os_validate_interface(s));
	*ret = aml_integer(yes ? aml_int_mask() : 0);
	return *ret ? AE_OK : AE_NO_MEMORY;
}

static aml_node *make_node(aml_node *parent, const char *name, u8 type, aml_object *o)
{
	auto *n = (aml_node *)kzalloc(sizeof(aml_node), GFP_KERNEL);
	if (!n)
		return nullptr;
	memcpy(&n->name, name, 4);
	n->type = type;
	n->parent = parent;
	n->object = o;
	aml_node **link = &parent->child;
	while (*link)
		link = &(*link)->peer;
	*link = n;
	return n;
}

extern "C" acpi_status acpi_initialize_subsystem(void)
{
	aml_namespace_init();
	// The predefined scopes and objects every table may refer to.
	static const struct {
		const char *name;
		u8 type;
	} scopes[] = {{"_GPE", AML_TYPE_SCOPE}, {"_PR_", AML_TYPE_SCOPE}, {"_SB_", ACPI_TYPE_DEVICE},
		      {"_SI_", AML_TYPE_SCOPE}, {"_TZ_", ACPI_TYPE_DEVICE}};
	for (const auto &s : scopes)
		if (!make_node(&aml_root, s.name, s.type, nullptr))
			return AE_NO_MEMORY;
	aml_object *gl = aml_alloc(ACPI_TYPE_MUTEX);
	const char *os = "Microsoft Windows NT";
	acpi_predefined_names os_name = {"_OS_", ACPI_TYPE_STRING, os};
	char *override = nullptr;
	if (ACPI_SUCCESS(acpi_os_predefined_override(&os_name, &override)) && override)
		os = override;
	aml_object *os_obj = aml_string(os, (u32)strlen(os));
	aml_object *rev = aml_integer(2);
	if (!gl || !os_obj || !rev || !make_node(&aml_root, "_GL_", ACPI_TYPE_MUTEX, gl) ||
	    !make_node(&aml_root, "_OS_", ACPI_TYPE_STRING, os_obj) || !make_node(&aml_root, "_REV", ACPI_TYPE_INTEGER, rev))
		return AE_NO_MEMORY;
	if (acpi_gbl_create_osi_method)
		return aml_install_native(&aml_root, "_OSI", 1, osi_method);
	return AE_OK;
}

extern "C" acpi_status acpi_terminate(void)
{
	// The SCI and the deferred calls go first: work still queued finds the
	// namespace, and no event reaches it once it is gone.
	(void)acpi_os_terminate();
	aml_namespace_reset();
	return AE_OK;
}
