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
SDL_GameController *pad = nullptr;

// The keys and the first controller's inputs as the events so far have left
// them, the buttons they stand for, the presses of each button not yet
// reported (indexed by bit), and what the latest scan reports.
struct Inputs
{
    Uint8 keys[SDL_NUM_SCANCODES];
    Uint8 buttons[SDL_CONTROLLER_BUTTON_MAX];
    Sint16 axes[SDL_CONTROLLER_AXIS_MAX];
} seen;
u64 held = 0;
int presses[64];
u64 down = 0;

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
// there SDL's default, the texture, stands; there SDL is also kept off
// libdecor: where the compositor answers its decoration request with
// client-side decorations, SDL 2.26 remakes the window through libdecor and
// never shows the new one, and a full-screen window has no decorations to
// draw. An environment setting wins either way.
struct StartUp
{
    StartUp()
    {
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        if (DrawsOnWayland())
            SDL_SetHintWithPriority(SDL_HINT_VIDEO_WAYLAND_ALLOW_LIBDECOR, "0", SDL_HINT_DEFAULT);
        else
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

u64 KeyboardBits(const Uint8 *state, int count)
{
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

u64 ControllerBits(const Inputs &in)
{
    u64 bits = 0;
    for (const ButtonBit &b : kButtons)
        if (in.buttons[b.button])
            bits |= b.bit;
    for (const AxisBit &a : kAxes)
    {
        if (in.axes[a.axis] > kHalfway)
            bits |= a.positive;
        if (in.axes[a.axis] < -kHalfway)
            bits |= a.negative;
    }
    return bits;
}

// Takes in what the inputs are now: each button that goes down with it is
// one more press to report.
void Update()
{
    u64 now = KeyboardBits(seen.keys, SDL_NUM_SCANCODES) | ControllerBits(seen);
    for (int bit = 0; bit < 64; bit++)
        if ((now & ~held) >> bit & 1)
            presses[bit]++;
    held = now;
}

// Whether the event comes from the first controller.
bool FromPad(SDL_JoystickID which)
{
    return pad != nullptr && which == SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
}

// Every queued event: the window system's exit requests, and each key and
// input of the first controller as it goes down or up, so that a press let
// go before the next scan still counts. A key's auto-repeat changes nothing.
void TakeEvents()
{
    SDL_Event e;
    while (SDL_PollEvent(&e))
    {
        if (e.type == SDL_QUIT)
            windowClosed = true;
        else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)
            windowClosed = true;
        else if ((e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) && !e.key.repeat &&
                 e.key.keysym.scancode < SDL_NUM_SCANCODES)
            seen.keys[e.key.keysym.scancode] = e.key.state == SDL_PRESSED;
        else if ((e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP) &&
                 FromPad(e.cbutton.which) && e.cbutton.button < SDL_CONTROLLER_BUTTON_MAX)
            seen.buttons[e.cbutton.button] = e.cbutton.state == SDL_PRESSED;
        else if (e.type == SDL_CONTROLLERAXISMOTION && FromPad(e.caxis.which) &&
                 e.caxis.axis < SDL_CONTROLLER_AXIS_MAX)
            seen.axes[e.caxis.axis] = e.caxis.value;
        else
            continue;
        Update();
    }
}

// Takes the inputs' state as SDL has it now, which catches what no event
// told, such as a controller's buttons already held when it was opened.
void ReadState()
{
    int count = 0;
    const Uint8 *keys = SDL_GetKeyboardState(&count);
    SDL_memset(&seen, 0, sizeof seen);
    SDL_memcpy(seen.keys, keys, SDL_min(count, SDL_NUM_SCANCODES));
    if (SDL_GameController *c = FirstController())
    {
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++)
            seen.buttons[b] = SDL_GameControllerGetButton(c, SDL_GameControllerButton(b));
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++)
            seen.axes[a] = SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(a));
    }
    Update();
}
} // namespace

bool appletMainLoop(void)
{
    if (InputReady())
        TakeEvents();
    return !exitRequested && !windowClosed;
}

void hidScanInput(void)
{
    down = 0;
    if (!InputReady())
    {
        // Without SDL's input nothing counts as held.
        SDL_memset(&seen, 0, sizeof seen);
        held = 0;
        return;
    }
    TakeEvents();
    ReadState();
    // One press of each button a scan; the rest wait for the scans after.
    for (int bit = 0; bit < 64; bit++)
        if (presses[bit] > 0)
        {
            presses[bit]--;
            down |= u64(1) << bit;
        }
}

u64 hidKeysDown(HidControllerID id)
{
    if (id != CONTROLLER_P1_AUTO && id != CONTROLLER_PLAYER_1 && id != CONTROLLER_HANDHELD)
        return 0;
    return down;
}
