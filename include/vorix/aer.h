#pragma once
// Advanced error reporting: the registers of the capability, and what
// drivers call to switch the reporting of their functions on and off.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct pci_dev;

#define PCI_EXT_CAP_ID_ERR 1
#define PCI_EXT_CAP_ID_VC 2

// Offsets in the error-reporting extended capability.
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_MASK 0x08
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_COR_MASK 0x14
#define PCI_ERR_CAP 0x18
#define PCI_ERR_CAP_FEP(x) ((x) & 31)
#define PCI_ERR_HEADER_LOG 0x1c
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_ERR_ROOT_COR_SRC 0x34
#define PCI_ERR_ROOT_SRC 0x36

#define PCI_ERR_ROOT_COR_RCV 0x01
#define PCI_ERR_ROOT_MULTI_COR_RCV 0x02
#define PCI_ERR_ROOT_UNCOR_RCV 0x04
#define PCI_ERR_ROOT_MULTI_UNCOR_RCV 0x08
#define PCI_ERR_ROOT_FATAL_RCV 0x40
#define ROOT_PORT_INTR_ON_MESG_MASK 0x7

// Uncorrectable status bits named by the log.
#define PCI_ERR_UNC_DLP 0x00000010
#define PCI_ERR_UNC_POISON_TLP 0x00001000
#define PCI_ERR_UNC_COMP_ABORT 0x00008000
#define PCI_ERR_UNC_UNX_COMP 0x00010000
#define PCI_ERR_UNC_MALF_TLP 0x00040000
#define PCI_ERR_UNC_ECRC 0x00080000
#define PCI_ERR_UNC_UNSUP 0x00100000
#define PCI_ERR_COR_BAD_DLLP 0x00000080

// The PCI Express capability's registers used by error reporting.
#define PCI_EXP_DEVCTL_CERE 0x0001
#define PCI_EXP_DEVCTL_NFERE 0x0002
#define PCI_EXP_DEVCTL_FERE 0x0004
#define PCI_EXP_DEVCTL_URRE 0x0008
#define PCI_EXP_DEVCTL_REPORT_MASK 0x000f
#define PCI_EXP_RTCTL_SECEE 0x01
#define PCI_EXP_RTCTL_SENFEE 0x02
#define PCI_EXP_RTCTL_SEFEE 0x04

#define AER_NONFATAL 0
#define AER_FATAL 1
#define AER_CORRECTABLE 2

#define AER_MAX_MULTI_ERR_DEVICES 5

// One error as the work item collects it.
struct aer_err_info {
	pci_dev *dev[AER_MAX_MULTI_ERR_DEVICES];
	int error_dev_num;
	u16 id;
	unsigned int severity : 2;
	unsigned int multi_error_valid : 1;
	unsigned int first_error : 5;
	unsigned int tlp_header_valid : 1;
	u32 status;
	u32 mask;
	u32 tlp[4];
};

__BEGIN_C
// 0, or -EIO without the capabilities it needs.
int pci_enable_pcie_error_reporting(pci_dev *dev);
int pci_disable_pcie_error_reporting(pci_dev *dev);
int pci_cleanup_aer_uncorrect_error_status(pci_dev *dev);
// Valid only inside a driver's recovery hooks.
aer_err_info *aer_get_cur_err_info(void);
void aer_print_error(pci_dev *dev, aer_err_info *info);
void aer_print_port_info(pci_dev *dev, aer_err_info *info);
extern bool pcie_aer_disable;
__END_C
