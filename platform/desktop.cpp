// The console's applet and input services on a desktop: the window system's
// events, the keyboard and the first game controller.
#include "platform.h"

#include <SDL2/SDL.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <strings.h>
#include <wayland-client.h>

namespace
{
volatile sig_atomic_t exitRequested = 0;
bool windowClosed = false;
u64 heldNow = 0;
u64 heldBefore = 0;
SDL_GameController *pad = nullptr;

void OnSignal(int)
{
    exitRequested = 1;
}

// Whether SDL will draw through its Wayland driver. SDL takes the first
// driver that SDL_VIDEODRIVER names; with none named, X11 when the X display
// opens, else Wayland when a Wayland display can be reached.
bool DrawsOnWayland()
{
    const char *named = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (named != nullptr && *named != '\0')
        return strncasecmp(named, "wayland", 7) == 0 && (named[7] == '\0' || named[7] == ',');
    if (Display *x = XOpenDisplay(nullptr))
    {
        XCloseDisplay(x);
        return false;
    }
    // libwayland finds the display in XDG_RUNTIME_DIR unless WAYLAND_DISPLAY
    // is a whole path; without either it would only complain.
    const char *waylandName = getenv("WAYLAND_DISPLAY");
    if (getenv("XDG_RUNTIME_DIR") == nullptr && (waylandName == nullptr || *waylandName != '/'))
        return false;
    wl_display *wayland = wl_display_connect(nullptr);
    if (wayland == nullptr)
        return false;
    wl_display_disconnect(wayland);
    return true;
}

// What the console's start-up code does before main: take SIGINT and SIGTERM
// as the system's request to exit, and present the software renderer's
// frames straight into the window system's framebuffer rather than through
// an OpenGL texture. SDL's Wayland driver has no framebuffer of its own, so
// there SDL's default, the texture, stands. An environment setting wins
// either way.
struct StartUp
{
    StartUp()
    {
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        if (!DrawsOnWayland())
            SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    }
} startUp;

// Keys by what they carry on the keyboard's layout, not by where they sit.
struct KeyBit
{
    SDL_Keycode key;
    u64 bit;
};

const KeyBit kKeyboard[] = {
    {SDLK_UP, KEY_DUP},
    {SDLK_DOWN, KEY_DDOWN},
    {SDLK_LEFT, KEY_DLEFT},
    {SDLK_RIGHT, KEY_DRIGHT},
    {SDLK_a, KEY_A},
    {SDLK_b, KEY_B},
    {SDLK_x, KEY_X},
    {SDLK_y, KEY_Y},
    {SDLK_ESCAPE, KEY_PLUS},
    {SDLK_KP_PLUS, KEY_PLUS},
    {SDLK_PLUS, KEY_PLUS},
    {SDLK_MINUS, KEY_MINUS},
    {SDLK_KP_MINUS, KEY_MINUS},
};

struct ButtonBit
{
    SDL_GameControllerButton button;
    u64 bit;
};

const ButtonBit kButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, KEY_A},
    {SDL_CONTROLLER_BUTTON_B, KEY_B},
    {SDL_CONTROLLER_BUTTON_X, KEY_X},
    {SDL_CONTROLLER_BUTTON_Y, KEY_Y},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, KEY_DUP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, KEY_DDOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, KEY_DLEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, KEY_DRIGHT},
    {SDL_CONTROLLER_BUTTON_START, KEY_PLUS},
    {SDL_CONTROLLER_BUTTON_BACK, KEY_MINUS},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, KEY_L},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, KEY_R},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, KEY_LSTICK},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, KEY_RSTICK},
};

// An axis counts as pushed beyond half of its travel.
const Sint16 kHalfway = 16384;

struct AxisBit
{
    SDL_GameControllerAxis axis;
    u64 negative; // bit for a push below -kHalfway (0: none)
    u64 positive; // bit for a push above kHalfway
};

const AxisBit kAxes[] = {
    {SDL_CONTROLLER_AXIS_LEFTX, KEY_LSTICK_LEFT, KEY_LSTICK_RIGHT},
    {SDL_CONTROLLER_AXIS_LEFTY, KEY_LSTICK_UP, KEY_LSTICK_DOWN},
    {SDL_CONTROLLER_AXIS_RIGHTX, KEY_RSTICK_LEFT, KEY_RSTICK_RIGHT},
    {SDL_CONTROLLER_AXIS_RIGHTY, KEY_RSTICK_UP, KEY_RSTICK_DOWN},
    {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0, KEY_ZL},
    {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0, KEY_ZR},
};

// The controller and event services, started on first use whatever the
// application itself started.
bool InputReady()
{
    const Uint32 needed = SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER;
    if (SDL_WasInit(needed) == needed)
        return true;
    pad = nullptr;
    return SDL_InitSubSystem(needed) == 0;
}

// Whether the key carrying this symbol on the current layout is down.
bool KeyDown(SDL_Keycode symbol, const Uint8 *state, int count)
{
    SDL_Scancode key = SDL_GetScancodeFromKey(symbol);
    return key != SDL_SCANCODE_UNKNOWN && key < count && state[key];
}

u64 KeyboardBits()
{
    int count = 0;
    const Uint8 *state = SDL_GetKeyboardState(&count);
    u64 bits = 0;
    for (const KeyBit &k : kKeyboard)
        if (KeyDown(k.key, state, count))
            bits |= k.bit;
    // SDL knows a key by its unshifted symbol; where + is a shifted one, as
    // on US and French layouts, it is on the = key.
    if (SDL_GetScancodeFromKey(SDLK_PLUS) == SDL_SCANCODE_UNKNOWN &&
        KeyDown(SDLK_EQUALS, state, count))
        bits |= KEY_PLUS;
    return bits;
}

SDL_GameController *FirstController()
{
    if (pad != nullptr && SDL_GameControllerGetAttached(pad))
        return pad;
    if (pad != nullptr)
        SDL_GameControllerClose(pad);
    pad = nullptr;
    for (int i = 0; i < SDL_NumJoysticks() && pad == nullptr; i++)
        if (SDL_IsGameController(i))
            pad = SDL_GameControllerOpen(i);
    return pad;
}

u64 ControllerBits()
{
    SDL_GameController *c = FirstController();
    if (c == nullptr)
        return 0;
    u64 bits = 0;
    for (const ButtonBit &b : kButtons)
        if (SDL_GameControllerGetButton(c, b.button))
            bits |= b.bit;
    for (const AxisBit &a : kAxes)
    {
        Sint16 v = SDL_GameControllerGetAxis(c, a.axis);
        if (v > kHalfway)
            bits |= a.positive;
        if (v < -kHalfway)
            bits |= a.negative;
    }
    return bits;
}
} // namespace

bool appletMainLoop(void)
{
    if (InputReady())
    {
        SDL_Event event;
        while (SDL_PollEvent(&event))
        {
            if (event.type == SDL_QUIT)
                windowClosed = true;
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)
                windowClosed = true;
        }
    }
    return !exitRequested && !windowClosed;
}

void hidScanInput(void)
{
    heldBefore = heldNow;
    heldNow = 0;
    if (!InputReady())
        return;
    SDL_PumpEvents();
    heldNow = KeyboardBits() | ControllerBits();
}

u64 hidKeysDown(HidControllerID id)
{
    if (id != CONTROLLER_P1_AUTO && id != CONTROLLER_PLAYER_1 && id != CONTROLLER_HANDHELD)
        return 0;
    return heldNow & ~heldBefore;
}
