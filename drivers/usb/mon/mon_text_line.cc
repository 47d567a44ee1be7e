// The text monitor's lines: "%du" the extended one, "%dt" the short.
#include "drivers/usb/mon/mon_text.h"
#include "vorix/printk.h"

struct line {
	char *buf;
	int size;
	int cnt;
};

__attribute__((format(printf, 2, 3))) static void put(line *l, const char *fmt, ...)
{
	if (l->cnt >= l->size)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(l->buf + l->cnt, (size_t)(l->size - l->cnt), fmt, ap);
	va_end(ap);
	l->cnt += n;
	if (l->cnt > l->size - 1)
		l->cnt = l->size - 1;
}

static char type_letter(const mon_text_record *ep)
{
	switch (ep->endpoint_type) {
	case 0:
		return 'C';
	case 1:
		return 'Z';
	case 2:
		return 'B';
	default:
		return 'I';
	}
}

static void read_setup(line *l, const mon_text_record *ep)
{
	if (ep->setup_flag == 0) {
		const unsigned char *s = ep->setup;
		put(l, " s %02x %02x %04x %04x %04x", s[0], s[1], (unsigned)(s[2] | s[3] << 8),
		    (unsigned)(s[4] | s[5] << 8), (unsigned)(s[6] | s[7] << 8));
	} else if (ep->setup_flag != '-') {
		put(l, " %c __ __ ____ ____ ____", ep->setup_flag);
	} else {
		put(l, " %d", ep->status);
	}
}

static void read_data(line *l, const mon_text_record *ep)
{
	put(l, " %d", ep->length);
	if (ep->length <= 0) {
		put(l, "\n");
		return;
	}
	if (ep->data_flag) {
		put(l, " %c\n", ep->data_flag);
		return;
	}
	int len = ep->length < DATA_MAX ? ep->length : DATA_MAX;
	put(l, " =");
	for (int i = 0; i < len; i++) {
		if (i % 4 == 0)
			put(l, " ");
		put(l, "%02x", ep->data_bytes[i]);
	}
	put(l, "\n");
}

int mon_text_format_u(const mon_text_record *ep, char *buf, int size)
{
	line l = {buf, size, 0};
	buf[0] = 0;
	put(&l, "%lx %u %c %c%c:%d:%03u:%u", ep->urb_id, ep->timestamp, ep->event_type, type_letter(ep),
	    ep->direction_in ? 'i' : 'o', ep->bus, (unsigned char)ep->device, (unsigned char)ep->endpoint);
	if (ep->event_type == 'E') {
		put(&l, " %d", ep->status);
	} else if (ep->endpoint_type == 1) {
		if (ep->event_type == 'S')
			put(&l, " %d:%d:%d", ep->status, ep->interval, ep->start_frame);
		else
			put(&l, " %d:%d:%d:%d", ep->status, ep->interval, ep->start_frame, ep->iso_error_count);
		put(&l, " %d", ep->iso_packet_count);
		int ndesc = ep->iso_packet_count < ISODESC_MAX ? ep->iso_packet_count : ISODESC_MAX;
		for (int i = 0; i < ndesc; i++)
			put(&l, " %d:%u:%u", ep->iso_descs[i].status, ep->iso_descs[i].offset, ep->iso_descs[i].length);
	} else if (ep->endpoint_type == 3) {
		put(&l, " %d:%d", ep->status, ep->interval);
	} else {
		read_setup(&l, ep);
	}
	read_data(&l, ep);
	return l.cnt;
}

int mon_text_format_t(const mon_text_record *ep, char *buf, int size)
{
	line l = {buf, size, 0};
	buf[0] = 0;
	put(&l, "%lx %u %c %c%c:%03u:%02u", ep->urb_id, ep->timestamp, ep->event_type, type_letter(ep),
	    ep->direction_in ? 'i' : 'o', (unsigned char)ep->device, (unsigned char)ep->endpoint);
	read_setup(&l, ep);
	read_data(&l, ep);
	return l.cnt;
}
