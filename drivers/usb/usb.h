#pragma once
// What the USB specification (2.0, chapter 9) and the HID class (1.11)
// define for talking to a device over its control endpoint: the setup
// packet, the descriptors a boot keyboard is recognised by, and the requests.
#include <stddef.h>

#include "types.h"

struct [[gnu::packed]] setup_packet_t {
    u8 request_type;  // direction, kind and recipient
    u8 request;
    u16 value;
    u16 index;
    u16 length;  // bytes of the data stage
};
static_assert(sizeof(setup_packet_t) == 8);
static_assert(offsetof(setup_packet_t, value) == 2 && offsetof(setup_packet_t, length) == 6);

// request_type: device to host, standard, to the device; and host to
// device, class, to an interface.
constexpr u8 REQUEST_DEVICE_TO_HOST = 0x80;  // the direction bit
constexpr u8 REQUEST_IN_STANDARD_DEVICE = 0x80;
constexpr u8 REQUEST_OUT_STANDARD_DEVICE = 0x00;
constexpr u8 REQUEST_OUT_STANDARD_ENDPOINT = 0x02;
constexpr u8 REQUEST_OUT_CLASS_INTERFACE = 0x21;

constexpr u8 REQUEST_GET_DESCRIPTOR = 6;
constexpr u8 REQUEST_SET_CONFIGURATION = 9;
constexpr u8 HID_REQUEST_SET_REPORT = 0x09;
constexpr u16 HID_OUTPUT_REPORT = 0x0200;   // report type 2 (output), ID 0
constexpr u8 HID_LIGHT_CAPS_LOCK = 1 << 1;  // in a boot keyboard's output report
constexpr u8 HID_REQUEST_SET_IDLE = 0x0A;
constexpr u8 HID_REQUEST_SET_PROTOCOL = 0x0B;
constexpr u16 HID_PROTOCOL_BOOT = 0;

constexpr u8 DESCRIPTOR_DEVICE = 1;
constexpr u8 DESCRIPTOR_CONFIGURATION = 2;
constexpr u8 DESCRIPTOR_INTERFACE = 4;
constexpr u8 DESCRIPTOR_ENDPOINT = 5;

// Every descriptor starts with its length and type.
struct descriptor_header_t {
    u8 length;
    u8 type;
};
static_assert(sizeof(descriptor_header_t) == 2);

// The first 8 bytes of the device descriptor: enough for the control
// endpoint's packet size, and read before anything else because a full-speed
// device's packet size is not known until then.
struct device_descriptor_head_t {
    u8 length;
    u8 type;
    u16 usb_version;
    u8 device_class;
    u8 device_subclass;
    u8 device_protocol;
    u8 max_packet_size0;
};
static_assert(sizeof(device_descriptor_head_t) == 8);
static_assert(offsetof(device_descriptor_head_t, device_class) == 4);
static_assert(offsetof(device_descriptor_head_t, max_packet_size0) == 7);

struct [[gnu::packed]] configuration_descriptor_t {
    u8 length;
    u8 type;
    u16 total_length;  // this descriptor and all that follow it
    u8 interfaces;
    u8 configuration_value;  // what SET_CONFIGURATION takes
    u8 configuration_name;
    u8 attributes;
    u8 max_power;
};
static_assert(sizeof(configuration_descriptor_t) == 9);
static_assert(offsetof(configuration_descriptor_t, configuration_value) == 5);

struct interface_descriptor_t {
    u8 length;
    u8 type;
    u8 interface_number;
    u8 alternate_setting;
    u8 endpoints;
    u8 interface_class;
    u8 interface_subclass;
    u8 interface_protocol;
    u8 interface_name;
};
static_assert(sizeof(interface_descriptor_t) == 9);
static_assert(offsetof(interface_descriptor_t, interface_class) == 5);

struct [[gnu::packed]] endpoint_descriptor_t {
    u8 length;
    u8 type;
    u8 endpoint_address;  // number in bits 0-3, bit 7 set for IN
    u8 attributes;        // transfer type in bits 0-1
    u16 max_packet_size;  // bits 0-10; high speed adds transactions per microframe above
    u8 interval;
};
static_assert(sizeof(endpoint_descriptor_t) == 7);
static_assert(offsetof(endpoint_descriptor_t, max_packet_size) == 4 && offsetof(endpoint_descriptor_t, interval) == 6);

constexpr u8 ENDPOINT_IN = 0x80;
constexpr u8 ENDPOINT_NUMBER = 0x0F;
constexpr u8 ENDPOINT_TRANSFER_TYPE = 0x03;
constexpr u8 ENDPOINT_INTERRUPT = 0x03;
constexpr u16 ENDPOINT_PACKET_SIZE = 0x07FF;

constexpr u8 CLASS_HUB = 0x09;
constexpr u8 CLASS_HID = 0x03;
constexpr u8 HID_SUBCLASS_BOOT = 0x01;
constexpr u8 HID_PROTOCOL_KEYBOARD = 0x01;
