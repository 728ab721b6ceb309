// Faults the clock must ride out, end to end: the desktop build (build/clock)
// with its data folder missing or its font broken, or with no X display at
// all, and an exit request while the alarm flashes. In each the loop keeps
// running (it still reads the buttons and flashes when due), only an exit
// request ends it, and it ends with status 0.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{
// A program running in the background with the given environment (an empty
// value unsets), its output kept in a file. Killed if still running at the
// end of the test.
class Background
{
  public:
    Background(const std::string &app, const Env &env)
    {
        char dir[] = "/tmp/clockfaults.XXXXXX";
        if (mkdtemp(dir) != nullptr)
            out_ = std::string(dir) + "/out";
        pid_ = fork();
        if (pid_ == 0)
        {
            for (const auto &kv : env)
            {
                if (kv.second.empty())
                    unsetenv(kv.first.c_str());
                else
                    setenv(kv.first.c_str(), kv.second.c_str(), 1);
            }
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(app.c_str(), app.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    ~Background()
    {
        if (Alive())
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_.c_str());
        rmdir(out_.substr(0, out_.rfind('/')).c_str());
    }
    bool Alive()
    {
        if (ended_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // Sends SIGTERM and waits for the end; the exit status, -1 when it
    // crashed or had to be killed.
    int Terminate(int timeoutSeconds)
    {
        if (Alive())
            kill(pid_, SIGTERM);
        for (int i = 0; Alive() && i < timeoutSeconds * 100; i++)
            usleep(10000);
        if (Alive())
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
        return status_;
    }
    std::string Output() const
    {
        std::string s;
        if (FILE *f = fopen(out_.c_str(), "r"))
        {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                s.append(buf, n);
            fclose(f);
        }
        return s;
    }

  private:
    int pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::string out_;
};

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
    // The screen's pixels in the box, as RGB.
    std::vector<Rgb> Grab(const SDL_Rect &box)
    {
        std::vector<Rgb> px;
        XImage *image = XGetImage(display_, DefaultRootWindow(display_), box.x, box.y, box.w, box.h,
                                  AllPlanes, ZPixmap);
        if (image == nullptr)
            return px;
        for (int y = 0; y < box.h; y++)
            for (int x = 0; x < box.w; x++)
            {
                unsigned long p = XGetPixel(image, x, y);
                px.push_back({uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask)),
                              uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask)),
                              uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask))});
            }
        XDestroyImage(image);
        return px;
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
bool Only(const std::vector<Rgb> &px, const std::vector<Rgb> &colours)
{
    for (const Rgb &p : px)
        if (std::find(colours.begin(), colours.end(), p) == colours.end())
            return false;
    return !px.empty();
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
size_t FlashColoursSeen(Screen &screen, Background &clock, double seconds)
{
    std::set<std::vector<uint8_t>> seen;
    for (long long end = NowMs() + static_cast<long long>(seconds * 1000);
         NowMs() < end && seen.size() < 3;)
    {
        std::vector<Rgb> patch = screen.Grab(kPatch);
        for (Rgb c : {kCyan, kGreen, kGlow, kWhite})
            if (Only(patch, {c}))
                seen.insert({c.r, c.g, c.b});
        if (!clock.Alive())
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
    std::string app = f.copy ? CopyApp(DesktopApp(), f.romfs) : DesktopApp();
    struct RemoveCopy
    {
        std::string folder;
        ~RemoveCopy()
        {
            if (!folder.empty())
                std::filesystem::remove_all(folder);
        }
    } removeCopy{f.copy ? app.substr(0, app.rfind('/')) : ""};
    Background clock(app, {{"DISPLAY", x.Name()}, {"TZ", ZoneJustPastMidnight(2)}});

    // Up: the root's weave pattern gives way to the clock's black.
    bool up = false;
    for (int i = 0; i < 600 && !up && clock.Alive(); i++, usleep(50000))
        up = Only(screen.Grab(kPatch), {kBlack});
    ASSERT_TRUE(up) << "the clock never covered the screen:\n" << clock.Output();

    auto flashing = [&] { return FlashColoursSeen(screen, clock, 1.0) >= 3; };
    ASSERT_TRUE(PressUntil(screen, XK_a, flashing)) << "A never started the flash";
    ASSERT_TRUE(PressUntil(screen, XK_x, [&] { return Steady(screen, kPatch, {kNavy}, 0.3); }))
        << "X never ended the flash";

    bool lines = false;
    for (int i = 0; i < 100 && !lines; i++, usleep(20000))
    {
        std::vector<Rgb> status = screen.Grab(kStatusBox);
        ASSERT_TRUE(Only(status, {kNavy, kCyan})) << "after the flash: the lines on navy";
        lines = std::find(status.begin(), status.end(), kCyan) != status.end();
    }
    if (f.text != kAnyText)
    {
        EXPECT_EQ(lines, f.text == kText) << "the status line";
    }

    ASSERT_TRUE(PressUntil(screen, XK_a, flashing)) << "A never started the flash again";
    ASSERT_TRUE(clock.Alive()) << clock.Output();
    EXPECT_EQ(clock.Terminate(60), 0) << clock.Output();
}

INSTANTIATE_TEST_SUITE_P(Faults, DesktopFaults, testing::ValuesIn(Faults()),
                         [](const testing::TestParamInfo<Fault> &info)
                         { return std::string(info.param.name); });

// With no X display at all the desktop clock still runs its loop, without a
// window, until it is asked to exit.
TEST(Faults, NoDisplayRunsUntilSigterm)
{
    Background clock(DesktopApp(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"TZ", "UTC0"}});
    for (int i = 0; i < 20; i++, usleep(100000))
        ASSERT_TRUE(clock.Alive()) << "ended by itself:\n" << clock.Output();
    EXPECT_EQ(clock.Terminate(60), 0) << clock.Output();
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
