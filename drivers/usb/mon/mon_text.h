#pragma once
// One text event of the monitor and its two line formats; shared with
// the host tests.
#include "vorix/list.h"
#include "vorix/types.h"

#define DATA_MAX 32
#define SETUP_MAX 8
#define ISODESC_MAX 5

struct mon_iso_desc {
	int status;
	unsigned int offset;
	unsigned int length;
};

struct mon_text_record {
	list_head link;
	int event_type;			/* 'S', 'C', 'E' */
	unsigned long urb_id;
	u32 timestamp;			/* microseconds */
	int bus;
	char device;
	char endpoint;
	char direction_in;
	char endpoint_type;		/* 0 control, 1 isochronous, 2 bulk, 3 interrupt */
	int length;
	int status;
	int interval;
	int start_frame;
	int iso_error_count;
	char setup_flag;
	char data_flag;
	int iso_packet_count;
	mon_iso_desc iso_descs[ISODESC_MAX];
	unsigned char setup[SETUP_MAX];
	unsigned char data_bytes[DATA_MAX];
};

// Line of the "%du" and "%dt" files, cut at size; its length.
int mon_text_format_u(const mon_text_record *ep, char *buf, int size);
int mon_text_format_t(const mon_text_record *ep, char *buf, int size);
