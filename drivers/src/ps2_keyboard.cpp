#include "ps2_keyboard.h"

#include "isr.h"
#include "keyboard.h"
#include "ports.h"

static constexpr u16 KEYBOARD_DATA_PORT = 0x60;
static constexpr u16 KEYBOARD_COMMAND_PORT = 0x64;
static constexpr u8 CONTROLLER_ENABLE_FIRST_PORT = 0xAE;
// Status bit: a byte waits in the controller's output buffer.
static constexpr u8 CONTROLLER_OUTPUT_FULL = 0x01;
// The buffer holds one byte; a few more may follow from the keyboard. A
// controller that never reports it empty must not keep start-up waiting.
static constexpr int STALE_BYTES_MAX = 16;
// Status bit: the controller has not yet taken the last byte written to it.
static constexpr u8 CONTROLLER_INPUT_FULL = 0x02;
static constexpr int INPUT_WAIT_MAX = 1000;  // reads of the status, about a millisecond
// The keyboard's lights: a command, then their byte, each acknowledged.
static constexpr u8 KEYBOARD_SET_LIGHTS = 0xED, KEYBOARD_ACK = 0xFA, KEYBOARD_RESEND = 0xFE;
static constexpr u8 LIGHT_CAPS_LOCK = 1 << 2;
static constexpr int RESENDS_MAX = 3;

// The keyboard's lights: whether one has sent a byte (a USB-only PC has
// none to tell), and where the exchange that sets them stands.
enum lights_step_t : u8 { LIGHTS_SET, LIGHTS_COMMAND_SENT, LIGHTS_BYTE_SENT };
static bool ps2_keyboard_seen;
static lights_step_t lights_step;
static u8 lights_last_sent;
static int lights_resends;

// ---- the lights ------------------------------------------------------------

static void send_to_keyboard(u8 byte) {
    for (int i = 0; i < INPUT_WAIT_MAX && (port_byte_in(KEYBOARD_COMMAND_PORT) & CONTROLLER_INPUT_FULL); i++) {
    }
    port_byte_out(KEYBOARD_DATA_PORT, byte);
    lights_last_sent = byte;
}

static u8 lights() { return keyboard_caps_lock() ? LIGHT_CAPS_LOCK : 0; }

// A change starts the exchange anew, whatever became of the one before.
void ps2_keyboard_update_lights() {
    if (!ps2_keyboard_seen) return;
    lights_resends = 0;
    lights_step = LIGHTS_COMMAND_SENT;
    send_to_keyboard(KEYBOARD_SET_LIGHTS);
}

// The keyboard's answers to the exchange, which are not keys: true when
// `byte` was one. The lights' byte follows the command's acknowledgement;
// a byte the keyboard asks for again is sent again, a few times.
static bool take_answer(u8 byte) {
    if (byte == KEYBOARD_ACK) {
        if (lights_step == LIGHTS_COMMAND_SENT) {
            lights_step = LIGHTS_BYTE_SENT;
            send_to_keyboard(lights());
        } else {
            lights_step = LIGHTS_SET;
        }
        return true;
    }
    if (byte == KEYBOARD_RESEND && lights_step != LIGHTS_SET) {
        if (++lights_resends <= RESENDS_MAX)
            send_to_keyboard(lights_last_sent);
        else
            lights_step = LIGHTS_SET;
        return true;
    }
    return false;
}

// ---- keys ------------------------------------------------------------------

static void keyboard_callback(const registers_t*) {
    const u8 byte = port_byte_in(KEYBOARD_DATA_PORT);
    ps2_keyboard_seen = true;
    if (!take_answer(byte)) keyboard_handle_scancode(byte);
}

// A key pressed or released while the kernel starts (most often the release
// of Enter after the boot menu) leaves its code in the controller's output
// buffer. Its interrupt was lost when the interrupt controllers were set up,
// and while the buffer is full the controller raises no other: the keyboard
// would stay dead. So the buffer is emptied before the port is enabled.
void keyboard_init() {
    register_interrupt_handler(IRQ1, keyboard_callback);
    for (int i = 0; i < STALE_BYTES_MAX && (port_byte_in(KEYBOARD_COMMAND_PORT) & CONTROLLER_OUTPUT_FULL); i++)
        port_byte_in(KEYBOARD_DATA_PORT);
    port_byte_out(KEYBOARD_COMMAND_PORT, CONTROLLER_ENABLE_FIRST_PORT);
}
