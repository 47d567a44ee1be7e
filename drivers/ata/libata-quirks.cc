// Devices known to misbehave, by model and firmware.
#include "vorix/libata.h"
#include "vorix/string.h"

namespace {
// Maps a device's model and firmware strings to its horkage flags. ata_dev_blacklisted hands the
// strings to ata_quirks_lookup, which walks the table from the top and returns the flags of the
// first entry whose model and revision both match, or 0 when it reaches the empty entry at the
// end. Flags of several matching entries are not combined, so table order decides between
// overlapping patterns. Both columns are compared by strn_pattern_cmp.
struct ata_blacklist_entry {
	const char *model_num;
	const char *model_rev;	/* none: any firmware */
	unsigned int horkage;
};

// One use gives five entries for a model, alike but for the firmware, SD15 to SD19; the six uses
// below make 30 entries.
#define SEAGATE_SD15_19(model)                                                                        \
	{model, "SD15", 0x1004}, {model, "SD16", 0x1004}, {model, "SD17", 0x1004}, {model, "SD18", 0x1004}, \
		{model, "SD19", 0x1004}

// A narrow entry belongs above a wider one that also covers it, or the wider one answers first.
// The empty last entry has a null model_num, which is what stops the lookup.
constexpr ata_blacklist_entry ata_device_blacklist[] = {
	{"WDC AC11000H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC22100H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC32500H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC33100H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC31600H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC32100H", "24.09P07", ATA_HORKAGE_NODMA},
	{"WDC AC23200L", "21.10N21", ATA_HORKAGE_NODMA},
	{"Compaq CRD-8241B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-8400B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-8480B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-8482B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-84", nullptr, ATA_HORKAGE_NODMA},
	{"SanDisk SDP3B", nullptr, ATA_HORKAGE_NODMA},
	{"SanDisk SDP3B-64", nullptr, ATA_HORKAGE_NODMA},
	{"SANYO CD-ROM CRD", nullptr, ATA_HORKAGE_NODMA},
	{"HITACHI CDR-8", nullptr, ATA_HORKAGE_NODMA},
	{"HITACHI CDR-8335", nullptr, ATA_HORKAGE_NODMA},
	{"HITACHI CDR-8435", nullptr, ATA_HORKAGE_NODMA},
	{"Toshiba CD-ROM XM-6202B", nullptr, ATA_HORKAGE_NODMA},
	{"TOSHIBA CD-ROM XM-1702BC", nullptr, ATA_HORKAGE_NODMA},
	{"CD-532E-A", nullptr, ATA_HORKAGE_NODMA},
	{"E-IDE CD-ROM CR-840", nullptr, ATA_HORKAGE_NODMA},
	{"CD-ROM Drive/F5A", nullptr, ATA_HORKAGE_NODMA},
	{"WPI CDD-820", nullptr, ATA_HORKAGE_NODMA},
	{"SAMSUNG CD-ROM SC-148C", nullptr, ATA_HORKAGE_NODMA},
	{"SAMSUNG CD-ROM SC", nullptr, ATA_HORKAGE_NODMA},
	{"ATAPI CD-ROM DRIVE 40X MAXIMUM", nullptr, ATA_HORKAGE_NODMA},
	{"_NEC DV5800A", nullptr, ATA_HORKAGE_NODMA},
	{"SAMSUNG CD-ROM SN-124", "N001", ATA_HORKAGE_NODMA},
	{"Seagate STT20000A", nullptr, ATA_HORKAGE_NODMA},
	{"Config  Disk", nullptr, ATA_HORKAGE_DISABLE},
	{"TORiSAN DVD-ROM DRD-N216", nullptr, ATA_HORKAGE_MAX_SEC_128},
	{"QUANTUM DAT    DAT72-000", nullptr, ATA_HORKAGE_ATAPI_MOD16_DMA},
	{"WDC WD740ADFD-00", nullptr, ATA_HORKAGE_NONCQ},
	{"WDC WD740ADFD-00NLR1", nullptr, ATA_HORKAGE_NONCQ},
	{"FUJITSU MHT2060BH", nullptr, ATA_HORKAGE_NONCQ},
	{"Maxtor *", "BANC*", ATA_HORKAGE_NONCQ},
	{"Maxtor 7V300F0", "VA111630", ATA_HORKAGE_NONCQ},
	{"ST380817AS", "3.42", ATA_HORKAGE_NONCQ},
	{"ST3160023AS", "3.42", ATA_HORKAGE_NONCQ},
	{"OCZ CORE_SSD", "02.10104", ATA_HORKAGE_NONCQ},
	SEAGATE_SD15_19("ST31500341AS"),
	SEAGATE_SD15_19("ST31000333AS"),
	SEAGATE_SD15_19("ST3640623AS"),
	SEAGATE_SD15_19("ST3640323AS"),
	SEAGATE_SD15_19("ST3320813AS"),
	SEAGATE_SD15_19("ST3320613AS"),
	{"HTS541060G9SA00", "MB3OC60D", ATA_HORKAGE_NONCQ},
	{"HTS541080G9SA00", "MB4OC60D", ATA_HORKAGE_NONCQ},
	{"HTS541010G9SA00", "MBZOC60D", ATA_HORKAGE_NONCQ},
	{"C300-CTFDDAC128MAG", "0001", ATA_HORKAGE_NONCQ},
	{"HDS724040KLSA80", "KFAOA20N", ATA_HORKAGE_BROKEN_HPA},
	{"WDC WD3200JD-00KLB0", "WD-WCAMR1130137", ATA_HORKAGE_BROKEN_HPA},
	{"WDC WD2500JD-00HBB0", "WD-WMAL71490727", ATA_HORKAGE_BROKEN_HPA},
	{"MAXTOR 6L080L4", "A93.0500", ATA_HORKAGE_BROKEN_HPA},
	{"OCZ-VERTEX", "1.30", ATA_HORKAGE_BROKEN_HPA},
	{"ST340823A", nullptr, ATA_HORKAGE_HPA_SIZE},
	{"ST320413A", nullptr, ATA_HORKAGE_HPA_SIZE},
	{"ST310211A", nullptr, ATA_HORKAGE_HPA_SIZE},
	{"QUANTUM FIREBALLlct10 05", "A03.0900", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202H", "SB00", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202H", "SB01", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202J", "SB00", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202J", "SB01", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202N", "SB00", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202N", "SB01", ATA_HORKAGE_IVB},
	{"MTRON MSP-SATA*", nullptr, ATA_HORKAGE_BRIDGE_OK},
	{"WD My Book", nullptr, ATA_HORKAGE_1_5_GBPS},
	{"PIONEER DVD-RW  DVRTD08", "1.00", ATA_HORKAGE_NOSETXFER},
	{},
};
// 93 devices and the empty terminator. Adding or dropping an entry means changing this number too,
// so a slip in the table stops the build.
static_assert(sizeof(ata_device_blacklist) / sizeof(ata_device_blacklist[0]) == 94);

// A trailing star makes a prefix; otherwise the name is compared over its own length.
bool strn_pattern_cmp(const char *patt, const char *name)
{
	// For example, "AB*" has plen 3, so two characters are compared and "ABC1" matches. A lone "*"
	// compares none and matches whatever name it is given.
	size_t plen = strlen(patt);
	if (plen && patt[plen - 1] == '*')
		return strncmp(patt, name, plen - 1) == 0;
	size_t nlen = strlen(name);
	// Comparing zero characters would make an empty name equal to any pattern, so it is let
	// through here only for an empty one.
	if (!nlen)
		return plen == 0;
	return strncmp(patt, name, nlen) == 0;
}
}

extern "C" unsigned int ata_quirks_lookup(const char *model, const char *fw)
{
	for (const ata_blacklist_entry *ad = ata_device_blacklist; ad->model_num; ad++) {
		if (!strn_pattern_cmp(ad->model_num, model))
			continue;
		// When the model fits but the firmware does not, the search goes on. That lets one model
		// have several entries, each for its own firmware.
		if (!ad->model_rev || strn_pattern_cmp(ad->model_rev, fw))
			return ad->horkage;
	}
	return 0;
}

extern "C" unsigned int ata_dev_blacklisted(const ata_device *dev)
{
	return ata_quirks_lookup(dev->model, dev->fw);
}
