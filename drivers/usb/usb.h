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

// ---- hubs (USB 2.0 chapter 11, USB 3.2 chapter 10) ---------------------------

constexpr u8 REQUEST_IN_CLASS_DEVICE = 0xA0;  // the hub itself
constexpr u8 REQUEST_OUT_CLASS_DEVICE = 0x20;
constexpr u8 REQUEST_IN_CLASS_OTHER = 0xA3;  // one of its ports
constexpr u8 REQUEST_OUT_CLASS_OTHER = 0x23;
constexpr u8 REQUEST_GET_STATUS = 0, REQUEST_CLEAR_FEATURE = 1, REQUEST_SET_FEATURE = 3;
constexpr u8 HUB_REQUEST_SET_DEPTH = 12;  // USB 3 hubs: which nibble of the route string is theirs
constexpr u8 DESCRIPTOR_HUB = 0x29, DESCRIPTOR_SUPERSPEED_HUB = 0x2A;

// The part of the hub descriptor that both kinds share.
struct [[gnu::packed]] hub_descriptor_head_t {
    u8 length;
    u8 type;
    u8 ports;
    u16 characteristics;  // TT think time in bits 5-6
    u8 power_on_to_good;  // in 2 ms units
};
static_assert(sizeof(hub_descriptor_head_t) == 6);
static_assert(offsetof(hub_descriptor_head_t, characteristics) == 3 &&
              offsetof(hub_descriptor_head_t, power_on_to_good) == 5);

// Port features and the port status a GET_STATUS answers: a status word,
// then a word of change bits. The bits up to reset are the same for both
// kinds; the speed bits are a USB 2 hub's (its power bit is 8, a USB 3
// hub's 9, where the USB 3 hub's ports run at SuperSpeed).
constexpr u16 HUB_PORT_RESET = 4, HUB_PORT_POWER = 8;
constexpr u16 HUB_STATUS_CONNECTED = 1u << 0, HUB_STATUS_ENABLED = 1u << 1, HUB_STATUS_RESET = 1u << 4;
constexpr u16 HUB_STATUS_LOW_SPEED = 1u << 9, HUB_STATUS_HIGH_SPEED = 1u << 10;
constexpr u16 HUB_CHANGE_CONNECTED = 1u << 0;
// The feature that clears each change bit: connection, enable, suspend,
// over-current, reset; a USB 3 hub's warm reset, link state, configuration error.
constexpr u16 HUB_CHANGE_FEATURES[] = {16, 17, 18, 19, 20, 29, 25, 26};
constexpr u8 CLASS_HID = 0x03;
constexpr u8 HID_SUBCLASS_BOOT = 0x01;
constexpr u8 HID_PROTOCOL_KEYBOARD = 0x01;
