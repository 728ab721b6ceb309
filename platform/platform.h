// The console system library's interface, as far as the clock uses it.
// On the desktop it is served by platform/desktop.cpp; the tests link a
// scripted stand-in instead.
#pragma once

#include <stdint.h>

typedef uint32_t u32;
typedef uint64_t u64;
typedef u32 Result;

typedef enum
{
    CONTROLLER_PLAYER_1 = 0,
    CONTROLLER_HANDHELD = 8,
    // Player 1's controller when one is connected, else the handheld one.
    CONTROLLER_P1_AUTO = 10,
} HidControllerID;

// Button bits of the value hidKeysDown returns.
const u64 KEY_A = 0x1;
const u64 KEY_B = 0x2;
const u64 KEY_X = 0x4;
const u64 KEY_Y = 0x8;
const u64 KEY_LSTICK = 0x10;
const u64 KEY_RSTICK = 0x20;
const u64 KEY_L = 0x40;
const u64 KEY_R = 0x80;
const u64 KEY_ZL = 0x100;
const u64 KEY_ZR = 0x200;
const u64 KEY_PLUS = 0x400;
const u64 KEY_MINUS = 0x800;
const u64 KEY_DLEFT = 0x1000;
const u64 KEY_DUP = 0x2000;
const u64 KEY_DRIGHT = 0x4000;
const u64 KEY_DDOWN = 0x8000;
const u64 KEY_LSTICK_LEFT = 0x10000;
const u64 KEY_LSTICK_UP = 0x20000;
const u64 KEY_LSTICK_RIGHT = 0x40000;
const u64 KEY_LSTICK_DOWN = 0x80000;
const u64 KEY_RSTICK_LEFT = 0x100000;
const u64 KEY_RSTICK_UP = 0x200000;
const u64 KEY_RSTICK_RIGHT = 0x400000;
const u64 KEY_RSTICK_DOWN = 0x800000;

// Each direction: the direction pad and both sticks.
const u64 KEY_LEFT = KEY_DLEFT | KEY_LSTICK_LEFT | KEY_RSTICK_LEFT;
const u64 KEY_UP = KEY_DUP | KEY_LSTICK_UP | KEY_RSTICK_UP;
const u64 KEY_RIGHT = KEY_DRIGHT | KEY_LSTICK_RIGHT | KEY_RSTICK_RIGHT;
const u64 KEY_DOWN = KEY_DDOWN | KEY_LSTICK_DOWN | KEY_RSTICK_DOWN;

#ifdef __cplusplus
extern "C"
{
#endif

    // Mounts the files packaged with the application under "romfs:/".
    // Returns 0 on success.
    Result romfsInit(void);

    // Never blocks. False once the system asks the application to exit.
    bool appletMainLoop(void);

    // Samples every controller once; hidKeysDown reports on this sample.
    void hidScanInput(void);

    // The buttons pressed since the scan before the latest, however briefly,
    // and those already held at the first scan. A held button counts once;
    // a button pressed several times between two scans is reported at that
    // many scans, one a scan.
    u64 hidKeysDown(HidControllerID id);

#ifdef __cplusplus
}
#endif
