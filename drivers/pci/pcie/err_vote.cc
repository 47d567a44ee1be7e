// Merging the votes of the drivers below a failed link: a driver that
// cannot recover outweighs one that can, and a reset request outweighs a
// disconnect.
#include "vorix/pcieport_if.h"

extern "C" pci_ers_result_t merge_recovery_vote(pci_ers_result_t orig, pci_ers_result_t new_)
{
	if (new_ == ERS_RESULT_NONE)
		return orig;
	switch (orig) {
	case ERS_RESULT_CAN_RECOVER:
	case ERS_RESULT_RECOVERED:
		return new_;
	case ERS_RESULT_DISCONNECT:
		return new_ == ERS_RESULT_NEED_RESET ? new_ : orig;
	default:
		return orig;
	}
}
