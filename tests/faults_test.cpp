// Faults the clock must ride out, end to end: the desktop build (build/clock)
// with its data folder missing or its font broken, or with no X display at
// all, and an exit request while the alarm flashes. In each the loop keeps
// running (it still reads the buttons and flashes when due), only an exit
// request ends it, and it ends with status 0.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <optional>
#include <random>
#include <set>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

long long NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// A zone in which the local time is a few seconds past midnight right now, so
// that the alarm's default 0:00 is due for most of a minute.
std::string ZoneJustPastMidnight(int seconds)
{
    long utc = long(time(nullptr) % 86400);
    long behind = ((utc - seconds) % 86400 + 86400) % 86400; // local = UTC - behind
    char zone[32];
    snprintf(zone, sizeof zone, "CLK+%02ld:%02ld:%02ld", behind / 3600, behind / 60 % 60,
             behind % 60);
    return zone;
}

// What the test reads from the X server and sends to it.
class Screen
{
  public:
    explicit Screen(const XServer &x) : display_(XOpenDisplay(x.Name().c_str()))
    {
    }
    ~Screen()
    {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    bool Open() const
    {
        return display_ != nullptr;
    }
    Image Grab(const SDL_Rect &box)
    {
        return GrabScreen(display_, box);
    }
    // Holds the key down long enough for any pass to see it.
    void Press(KeySym key)
    {
        KeyCode code = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, code, True, 0);
        XFlush(display_);
        usleep(200000);
        XTestFakeKeyEvent(display_, code, False, 0);
        XFlush(display_);
    }

  private:
    Display *display_;
};

// True when every pixel is one of the colours.
bool Only(const Image &img, const std::vector<Rgb> &colours)
{
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++)
            if (std::find(colours.begin(), colours.end(), img.At(x, y)) == colours.end())
                return false;
    return !img.Empty();
}

const Rgb kGreen = {0, 255, 0};
const Rgb kGlow = {213, 236, 153};
const Rgb kWhite = {255, 255, 255};

// A patch left of every text line: black before the alarm, the flash's
// colours while it is due.
const SDL_Rect kPatch = {100, 100, 4, 4};

enum Text
{
    kNoText,  // the font cannot be used: no line is drawn
    kText,    // all three lines are drawn
    kAnyText, // the font may open and fail on some glyphs: either will do
};

struct Fault
{
    const char *name;
    bool copy; // run a copy of the build with the romfs below, else the build itself
    std::map<std::string, std::string> romfs;
    Text text;
};

void PrintTo(const Fault &f, std::ostream *os)
{
    *os << f.name;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(random() & 0xff);
    return s;
}

std::vector<Fault> Faults()
{
    std::string font = FontBytes();
    return {
        {"FontIntact", false, {}, kText},
        {"NoDataFolder", true, {}, kNoText},
        {"EmptyFontFile", true, {{"fonts/FSEX300.ttf", ""}}, kNoText},
        {"FontOfRandomBytes", true, {{"fonts/FSEX300.ttf", RandomBytes(64 * 1024, 1)}}, kNoText},
        {"FontHeaderThenRandomBytes",
         true,
         {{"fonts/FSEX300.ttf", font.substr(0, 256) + RandomBytes(font.size() - 256, 2)}},
         kAnyText},
        {"FontCutInHalf", true, {{"fonts/FSEX300.ttf", font.substr(0, font.size() / 2)}}, kAnyText},
    };
}

class DesktopFaults : public testing::TestWithParam<Fault>
{
};

// The flash's colours seen in the patch within the time.
size_t FlashColoursSeen(Screen &screen, Launch &clock, double seconds)
{
    std::set<std::vector<uint8_t>> seen;
    for (long long end = NowMs() + static_cast<long long>(seconds * 1000);
         NowMs() < end && seen.size() < 3;)
    {
        Image patch = screen.Grab(kPatch);
        for (Rgb c : {kCyan, kGreen, kGlow, kWhite})
            if (Only(patch, {c}))
                seen.insert({c.r, c.g, c.b});
        if (!clock.Running())
            break;
    }
    return seen.size();
}

// True when the box shows only the colours for the whole time: a flash
// would show others within a few milliseconds.
bool Steady(Screen &screen, const SDL_Rect &box, const std::vector<Rgb> &colours, double seconds)
{
    for (long long end = NowMs() + static_cast<long long>(seconds * 1000); NowMs() < end;)
        if (!Only(screen.Grab(box), colours))
            return false;
    return true;
}

// Presses the key until the screen shows what it should (the key may come
// before the window has the focus); false when it never does.
template <typename Shown> bool PressUntil(Screen &screen, KeySym key, Shown shown)
{
    for (int i = 0; i < 30; i++)
    {
        screen.Press(key);
        if (shown())
            return true;
    }
    return false;
}

// The desktop clock comes up full screen, A arms the alarm and the flash runs
// while it is due, X disarms it and the lines are back on navy (or no lines,
// when the font is unusable), A arms it again, and SIGTERM during the flash
// ends the clock with status 0.
TEST_P(DesktopFaults, ButtonsFlashAndSigtermDuringTheFlash)
{
    const Fault &f = GetParam();
    XServer &x = XServer::Full();
    Screen screen(x);
    ASSERT_TRUE(screen.Open());
    std::optional<AppCopy> copy;
    if (f.copy)
        copy.emplace(DesktopApp(), f.romfs);
    std::string app = copy ? copy->Path() : DesktopApp();
    Launch clock({app}, &x, {{"TZ", ZoneJustPastMidnight(2)}});

    // Up: the root's weave pattern gives way to the clock's black.
    bool up = false;
    for (int i = 0; i < 600 && !up && clock.Running(); i++, usleep(50000))
        up = Only(screen.Grab(kPatch), {kBlack});
    ASSERT_TRUE(up) << "the clock never covered the screen:\n" << clock.Err();

    auto flashing = [&] { return FlashColoursSeen(screen, clock, 1.0) >= 3; };
    ASSERT_TRUE(PressUntil(screen, XK_a, flashing)) << "A never started the flash";
    ASSERT_TRUE(PressUntil(screen, XK_x, [&] { return Steady(screen, kPatch, {kNavy}, 0.3); }))
        << "X never ended the flash";

    bool lines = false;
    for (int i = 0; i < 100 && !lines; i++, usleep(20000))
    {
        Image status = screen.Grab(kStatusBox);
        ASSERT_TRUE(Only(status, {kNavy, kCyan})) << "after the flash: the lines on navy";
        lines = !Only(status, {kNavy});
    }
    if (f.text != kAnyText)
    {
        EXPECT_EQ(lines, f.text == kText) << "the status line";
    }

    ASSERT_TRUE(PressUntil(screen, XK_a, flashing)) << "A never started the flash again";
    ASSERT_TRUE(clock.Running()) << clock.Err();
    EXPECT_EQ(clock.Stop(SIGTERM), 0) << clock.Err();
}

INSTANTIATE_TEST_SUITE_P(Faults, DesktopFaults, testing::ValuesIn(Faults()),
                         [](const testing::TestParamInfo<Fault> &info)
                         { return std::string(info.param.name); });

// With no display at all the desktop clock still runs its loop, with nothing
// to show, until it is asked to exit. (SDL then draws into memory; it need
// not start OpenGL for that.)
TEST(Faults, NoDisplayRunsUntilSigterm)
{
    Launch clock({DesktopApp()}, nullptr, {{"WAYLAND_DISPLAY", ""}});
    for (int i = 0; i < 20; i++, usleep(100000))
        ASSERT_TRUE(clock.Running()) << "ended by itself:\n" << clock.Err();
    EXPECT_FALSE(PresentsThroughOpenGL(clock.Pid()));
    EXPECT_EQ(clock.Stop(SIGTERM), 0) << clock.Err();
}

// The scripted platform's exit request in the middle of the flash: the passes
// before it flash in full, and the clock shuts down as usual.
TEST(Faults, ExitRequestDuringTheFlash)
{
    AppRun run = RunApp(Script().Pass(At(0, 0, 0), KEY_A).Pass(At(0, 0, 1), 0, 10).Exit(4),
                        &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_EQ(run.passes.size(), 4u);
    for (size_t i = 0; i < run.passes.size(); i++)
        EXPECT_EQ(run.passes[i].presents.size(), 7u) << "pass " << i;
    std::vector<std::string> calls = run.Calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"SDL_DestroyRenderer ok", "SDL_DestroyWindow ok",
                                        "TTF_Quit", "IMG_Quit", "SDL_Quit"}));
}
} // namespace
