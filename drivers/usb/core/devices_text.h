#pragma once
// The lines of the USB device list, one descriptor each; shared with the
// host tests.
#include "vorix/usb/ch9.h"

struct usb_topology_info {
	int bus, level, parent_devnum, port, count, devnum;
	usb_device_speed speed;
	int maxchild;
};

const char *usb_class_name(int cls);
const char *usb_speed_text(usb_device_speed speed);
char *usb_dump_topology_line(char *start, char *end, const usb_topology_info *t);
char *usb_dump_bandwidth(char *start, char *end, int allocated, bool high_speed, int int_reqs, int isoc_reqs);
char *usb_dump_endpoint_descriptor(char *start, char *end, usb_device_speed speed, const usb_endpoint_descriptor *desc);
char *usb_dump_interface_descriptor(char *start, char *end, const usb_interface_descriptor *desc, bool active,
				    const char *driver_name);
char *usb_dump_iad_descriptor(char *start, char *end, const usb_interface_assoc_descriptor *iad);
char *usb_dump_config_descriptor(char *start, char *end, const usb_config_descriptor *desc, bool active);
char *usb_dump_device_descriptor(char *start, char *end, const usb_device_descriptor *desc);
// which: 0 manufacturer, 1 product, 2 serial number.
char *usb_dump_string(char *start, char *end, int which, const char *text);
