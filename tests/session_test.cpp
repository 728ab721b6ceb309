// The desktop clock (build/clock) in the sessions a user may start it from:
// X under openbox, and Wayland under Debian's weston and cage, each nested on
// a test X server with its X11 back end (which gives it that server's
// keyboard); and ./run's check of the display on X servers with and without
// a window manager that can make windows full screen, and with and without
// Wayland.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <signal.h>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// A window of the client list may be gone by the time it is looked at.
int IgnoreGoneWindows(Display *, XErrorEvent *e)
{
    if (e->error_code != BadWindow)
        fprintf(stderr, "X error %d, request %d\n", e->error_code, e->request_code);
    return 0;
}

std::vector<Window> ClientList(Display *d)
{
    std::vector<Window> windows;
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &n, &left, &data) == Success &&
        data != nullptr && format == 32)
        windows.assign(reinterpret_cast<Window *>(data), reinterpret_cast<Window *>(data) + n);
    if (data != nullptr)
        XFree(data);
    return windows;
}

// The viewable window that the window manager manages with this class.
Window ManagedWindow(Display *d, const char *wmClass)
{
    XSetErrorHandler(IgnoreGoneWindows);
    for (Window w : ClientList(d))
    {
        XClassHint hint = {nullptr, nullptr};
        bool match = XGetClassHint(d, w, &hint) && hint.res_class != nullptr &&
                     strcmp(hint.res_class, wmClass) == 0;
        if (hint.res_name != nullptr)
            XFree(hint.res_name);
        if (hint.res_class != nullptr)
            XFree(hint.res_class);
        XWindowAttributes a;
        if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
            return w;
    }
    return 0;
}

// A cursor theme whose only pointer is see-through, named "default" in its
// own folder: weston's shell and SDL draw their pointer from it, so what the
// pointer looks like and where it is leave the picture as it is, whatever
// themes the machine has.
class ClearPointerTheme
{
  public:
    ClearPointerTheme()
    {
        fs::create_directories(folder_.Path() + "/default/cursors");
        // An Xcursor file: a header, a table of one entry, one 8 by 8 image
        // of transparent pixels with its hot spot at 0, 0.
        const uint32_t kImage = 0xfffd0002, size = 8;
        std::vector<uint32_t> words = {0x72756358, 16, 0x10000, 1, kImage, size, 28};
        std::vector<uint32_t> image = {36, kImage, size, 1, size, size, 0, 0, 0};
        words.insert(words.end(), image.begin(), image.end());
        words.resize(words.size() + size * size, 0);
        std::ofstream(folder_.Path() + "/default/cursors/left_ptr", std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()),
                   std::streamsize(words.size() * sizeof(uint32_t)));
    }
    Env Settings() const
    {
        return {{"XCURSOR_PATH", folder_.Path()}, {"XCURSOR_THEME", "default"}};
    }

  private:
    TempFolder folder_;
};

const ClearPointerTheme &ClearPointer()
{
    static ClearPointerTheme theme;
    return theme;
}

// Debian's weston on an X server, with pixman drawing its one output into a
// window there (which openbox gives a title bar), and its socket in a
// runtime folder of its own, drawing a see-through pointer.
class Weston
{
  public:
    static const int kWidth = 1600, kHeight = 900;

    explicit Weston(const XServer &x) : x_(x)
    {
        Env env = ClearPointer().Settings();
        env["XDG_RUNTIME_DIR"] = runtime_.Path();
        weston_.reset(
            new Launch({"weston", "--backend=x11-backend.so", "--use-pixman", "--no-config",
                        "--idle-time=0", "--socket=" + Socket(),
                        "--width=" + std::to_string(kWidth), "--height=" + std::to_string(kHeight)},
                       &x, env));
        display_ = XOpenDisplay(x.Name().c_str());
        if (display_ == nullptr)
            return;
        // Up once its output has the X keyboard focus and its desktop shell
        // has drawn the background, which is not black.
        ready_ = WaitFor(
            [&]
            {
                window_ = ManagedWindow(display_, "Weston Compositor");
                if (window_ == 0 || !fs::exists(runtime_.Path() + "/" + Socket()))
                    return false;
                Window focus;
                int revert;
                XGetInputFocus(display_, &focus, &revert);
                SDL_Rect out = Output();
                Image middle = GrabScreen(display_, {out.x + out.w / 2, out.y + out.h / 2, 1, 1});
                return focus == window_ && !middle.Empty() && middle.At(0, 0) != kBlack;
            },
            30);
    }

    ~Weston()
    {
        weston_->Stop(SIGTERM, 10);
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    bool Ready() const
    {
        return ready_;
    }
    std::string Err() const
    {
        return weston_->Err();
    }
    std::string Socket() const
    {
        return "clocktest-wayland";
    }
    const std::string &RuntimeDir() const
    {
        return runtime_.Path();
    }
    const XServer &X() const
    {
        return x_;
    }

    // Where the output shows on the X screen, found afresh each time.
    SDL_Rect Output() const
    {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y, kWidth, kHeight};
    }

    // One compositor, on an X server of its own, for all of this program.
    static Weston &Shared()
    {
        static XServer x(1920, 1080);
        static Weston weston(x);
        return weston;
    }

  private:
    const XServer &x_;
    TempFolder runtime_;
    std::unique_ptr<Launch> weston_;
    Display *display_ = nullptr;
    Window window_ = 0;
    bool ready_ = false;
};

// Debian's cage, a kiosk compositor, on a bare X server of its own, with a
// copy of the clock as its one client, through SDL's Wayland driver. cage
// will not run as root, so it runs as nobody, with a runtime folder of that
// user's and a copy of the clock that user can read. cage ends when its
// client does but does not pass on its status, so a shell between them
// writes down the clock's process and status. cage draws its output into a
// window that takes the X window's size: made 1920 by 1080 here, the size of
// the server, under the pointer, so that keys reach it. cage will not start
// without Xwayland, though the clock here does not use it.
class Cage
{
  public:
    Cage(const Env &clockEnv, bool xDisplay)
        : clock_(DesktopApp(), {{"fonts/FSEX300.ttf", FontBytes()}})
    {
        for (const std::string &folder : {runtime_.Path(), out_.Path()})
            if (chown(folder.c_str(), kNobody, kNobody) != 0)
                throw std::runtime_error("cannot give " + folder + " to nobody");
        chmod(clock_.Folder().c_str(), 0755);
        Env env = clockEnv;
        env["XDG_RUNTIME_DIR"] = runtime_.Path();
        env["WLR_BACKENDS"] = "x11";
        env["WLR_RENDERER"] = "pixman";
        const std::string id = std::to_string(kNobody);
        std::string start = xDisplay ? "\"$0\"" : "env -u DISPLAY \"$0\"";
        std::string run = start + " & echo $! >" + out_.Path() + "/pid; wait $!; echo $? >" +
                          out_.Path() + "/status";
        // cage's shared memory goes to a /dev/shm of its own, which nobody can
        // write to whatever the machine's is (in a chroot, a plain folder),
        // in a mount namespace of its own, kept from the machine's mounts.
        // "/" need not be a mount point, as in a chroot; /dev is one.
        std::string sharedMemory = "mount --make-rprivate /dev && "
                                   "mount -t tmpfs -o mode=1777 clocktest /dev/shm && exec \"$@\"";
        cage_.reset(
            new Launch({"unshare", "--mount", "--propagation=unchanged", "sh", "-c", sharedMemory,
                        "sh", "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                        "--pdeathsig=keep", "cage", "--", "sh", "-c", run, clock_.Path()},
                       &X(), env));
    }

    ~Cage()
    {
        if (int pid = ClockPid(); pid > 0 && cage_->Running())
            kill(pid, SIGKILL);
        cage_->Wait(30);
    }

    // Makes cage's window fill the server and gives it the keyboard.
    bool FillTheServer(Display *d)
    {
        return WaitFor(
            [&]
            {
                Window root, parent, *children = nullptr;
                unsigned n = 0;
                XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
                Window w = n > 0 ? children[0] : 0;
                if (children != nullptr)
                    XFree(children);
                XWindowAttributes a;
                if (w == 0 || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
                    return false;
                XMoveResizeWindow(d, w, 0, 0, X().Width(), X().Height());
                XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
                XSync(d, False);
                return true;
            },
            30);
    }

    int ClockPid() const
    {
        std::string pid = ReadFile(out_.Path() + "/pid");
        return pid.empty() ? 0 : std::stoi(pid);
    }

    // The clock's exit status once cage has ended; -1 if it never ended.
    int Wait(int timeoutSeconds)
    {
        cage_->Wait(timeoutSeconds);
        std::string status = ReadFile(out_.Path() + "/status");
        return status.empty() ? -1 : std::stoi(status);
    }

    std::string Err() const
    {
        return cage_->Err();
    }

    static const XServer &X()
    {
        static XServer x(1920, 1080, false);
        return x;
    }

  private:
    static const uid_t kNobody = 65534;
    TempFolder runtime_, out_;
    AppCopy clock_;
    std::unique_ptr<Launch> cage_;
};

// The clock line's text for a time, in the zone the runs use (UTC).
std::string ClockText(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char text[32];
    snprintf(text, sizeof text, "%d:%02d:%02d %s", hour, tm.tm_min, tm.tm_sec,
             tm.tm_hour < 12 ? "AM" : "PM");
    return text;
}

// --- The clock in a session --------------------------------------------------

// Where the clock runs: straight on an X server under openbox (OnX), or in a
// Wayland compositor nested on one.
enum Compositor
{
    OnX,
    OnWeston,
    OnCage,
};

struct Session
{
    const char *name;
    Compositor compositor;
    bool xDisplay; // DISPLAY names the X server
    Env env;
    bool openGL; // SDL's texture framebuffer, else the direct X11 one
};

void PrintTo(const Session &s, std::ostream *os)
{
    *os << s.name;
}

class Sessions : public testing::TestWithParam<Session>
{
};

// The clock fills the display and shows its three lines exactly as SDL's
// software renderer draws them (the clock line for the second it was read
// in). Every key press counts, however short: ten taps of Up 30 ms apart
// set the alarm hour to 10, Right held with the X server's auto-repeat on
// moves the minute by one, and a tap of Escape ends it with status 0. On
// X11 it presents straight to the X server unless the user asks for SDL's
// default; under Wayland SDL's default, a texture, is the only way to show
// anything.
TEST_P(Sessions, ShowTheClockAndCountEveryPress)
{
    const Session &s = GetParam();
    Weston *weston = nullptr;
    const XServer *x = &XServer::Full();
    Env env = s.env;
    if (s.compositor == OnCage)
        x = &Cage::X();
    if (s.compositor == OnWeston)
    {
        weston = &Weston::Shared();
        ASSERT_TRUE(weston->Ready()) << "weston did not start:\n" << weston->Err();
        x = &weston->X();
        env["WAYLAND_DISPLAY"] = weston->Socket();
        env["XDG_RUNTIME_DIR"] = weston->RuntimeDir();
        for (const auto &kv : ClearPointer().Settings())
            env[kv.first] = kv.second;
    }
    Display *display = XOpenDisplay(x->Name().c_str());
    ASSERT_NE(display, nullptr);
    XKeyboardState keyboard;
    XGetKeyboardControl(display, &keyboard);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);
    SDL_Rect output = {0, 0, x->Width(), x->Height()};
    if (weston != nullptr)
        output = weston->Output();

    // In the sanitizer build: Mesa's compiler registers the unwind tables of
    // the code it makes while it holds the unwinder's lock, and the slow
    // unwinding that the leak suppressions need then deadlocks in its first
    // allocation there. So runs through OpenGL trace the fast way and leave
    // the leak check to the runs without it.
    if (const char *lsan = getenv("LSAN_OPTIONS"); lsan != nullptr && s.openGL)
        env["LSAN_OPTIONS"] = std::string(lsan) + ":fast_unwind_on_malloc=1:detect_leaks=0";
    std::unique_ptr<Launch> direct;
    std::unique_ptr<Cage> cage;
    if (s.compositor == OnCage)
    {
        cage.reset(new Cage(env, s.xDisplay));
        ASSERT_TRUE(cage->FillTheServer(display)) << "cage showed no window:\n" << cage->Err();
    }
    else
        direct.reset(new Launch({DesktopApp()}, s.xDisplay ? x : nullptr, env));
    auto pid = [&] { return cage ? cage->ClockPid() : direct->Pid(); };
    auto err = [&] { return cage ? cage->Err() : direct->Err(); };
    std::map<std::pair<time_t, std::string>, Image> wanted;
    auto want = [&](time_t t, const std::string &alarm) -> const Image &
    {
        Image &frame = wanted[{t, alarm}];
        if (frame.Empty())
            frame = Reference(
                output.w, output.h, kBlack,
                {{ClockText(t), kClockBox}, {alarm, kAlarmBox}, {"Alarm is Off", kStatusBox}});
        return frame;
    };
    auto shows = [&](const std::string &alarm)
    {
        time_t before = time(nullptr);
        Image screen = GrabScreen(display, output);
        time_t after = time(nullptr);
        for (time_t t = before; t <= after; t++)
            if (screen.px == want(t, alarm).px)
                return true;
        return false;
    };
    auto explain = [&](const std::string &alarm)
    {
        int differ = 0;
        std::string diff = Diff(GrabScreen(display, output), want(time(nullptr), alarm), &differ);
        return diff + "\n" + std::to_string(differ) + " pixels differ\n" + err();
    };

    bool shown = WaitFor([&] { return shows("0:00 0"); }, 30);
    ASSERT_TRUE(shown) << explain("0:00 0");
    EXPECT_EQ(PresentsThroughOpenGL(pid()), s.openGL);

    for (int i = 0; i < 10; i++)
    {
        Tap(display, XK_Up);
        usleep(30000);
    }
    KeyCode right = XKeysymToKeycode(display, XK_Right);
    XTestFakeKeyEvent(display, right, True, CurrentTime);
    XSync(display, False);
    usleep(1500000);
    XTestFakeKeyEvent(display, right, False, CurrentTime);
    XSync(display, False);
    // Anything more than the presses made would show within this time.
    usleep(300000);
    EXPECT_TRUE(WaitFor([&] { return shows("10:01 0"); }, 10)) << explain("10:01 0");

    Tap(display, XK_Escape);
    EXPECT_EQ(cage ? cage->Wait(30) : direct->Wait(30), 0) << err();
    XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, Sessions,
    testing::Values(
        Session{"X11", OnX, true, {}, false},
        Session{
            "X11WithSDLsDefaultPresent", OnX, true, {{"SDL_FRAMEBUFFER_ACCELERATION", "1"}}, true},
        // SDL would take X11 while DISPLAY opens; the setting sends it to
        // Wayland.
        Session{"WaylandBySDL_VIDEODRIVER", OnWeston, true, {{"SDL_VIDEODRIVER", "wayland"}}, true},
        // With no X display SDL falls to Wayland by itself.
        Session{"WaylandWithoutAnXDisplay", OnWeston, false, {}, true},
        // cage answers SDL's request for decorations with client-side ones.
        Session{"CageBySDL_VIDEODRIVER", OnCage, true, {{"SDL_VIDEODRIVER", "wayland"}}, true},
        Session{"CageWithoutAnXDisplay", OnCage, false, {}, true}),
    [](const testing::TestParamInfo<Session> &info) { return std::string(info.param.name); });

// --- ./run's check of the display ------------------------------------------

// What the X display that DISPLAY names is.
enum XState
{
    NoX,           // DISPLAY unset
    XGone,         // names a display with no server
    Openbox,       // a server under openbox
    NoWM,          // a server with no window manager
    Twm,           // a server under twm, which knows nothing of EWMH
    OpenboxKilled, // a server whose openbox was killed, leaving its name on the root window
};

// What WAYLAND_DISPLAY names (XDG_RUNTIME_DIR is always a folder of the test's).
enum WaylandState
{
    NoWayland, // unset, and no wayland-0 in the runtime folder
    WaylandGone,
    WestonThere,
};

std::string UnusedDisplay()
{
    int n = 99;
    while (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0)
        n++;
    return ":" + std::to_string(n);
}

// Puts a window manager on the bare server, or kills the one started;
// false if it never came up.
bool StartWindowManager(const XServer &x, XState state, std::unique_ptr<Launch> &wm)
{
    Display *d = XOpenDisplay(x.Name().c_str());
    if (d == nullptr)
        return false;
    bool up = true;
    if (state == Twm)
    {
        wm.reset(new Launch({"twm"}, &x));
        // twm makes its own windows on the root window when it starts.
        up = WaitFor(
            [&]
            {
                Window root, parent, *children = nullptr;
                unsigned n = 0;
                XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
                if (children != nullptr)
                    XFree(children);
                return n > 0;
            },
            20);
    }
    else if (state == OpenboxKilled)
    {
        wm.reset(new Launch({"openbox", "--sm-disable"}, &x));
        up = WaitFor([&] { return WindowManagerRunning(d); }, 20);
        wm->Stop(SIGKILL);
    }
    XCloseDisplay(d);
    return up;
}

// A display that cannot be reached, or an X display on which no window
// manager can make the clock's window full screen, stops ./run with one line
// that says so; a display the clock can fill passes quietly.
TEST(CheckDisplay, OneLineWhenTheClockCouldNotBeSeen)
{
    const std::string gone = UnusedDisplay();
    const std::string noWM = "no window manager on the display \"%X\" can make windows full "
                             "screen; start one, such as openbox";
    struct Case
    {
        const char *name;
        XState x;
        WaylandState wayland;
        const char *driver; // SDL_VIDEODRIVER
        int status;
        std::string says; // after "clock: "; %X stands for DISPLAY
    };
    const Case cases[] = {
        {"nothing named", NoX, NoWayland, "", 1,
         "no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run it from a desktop session"},
        {"an X display with no server", XGone, NoWayland, "", 1,
         "cannot open the display \"%X\" that DISPLAY names"},
        {"a Wayland display with no compositor", NoX, WaylandGone, "", 1,
         "cannot reach the Wayland display \"gone-wayland\" that WAYLAND_DISPLAY names"},
        {"neither display there", XGone, WaylandGone, "", 1,
         "cannot open the display \"%X\" that DISPLAY names, nor the Wayland display "
         "\"gone-wayland\" that WAYLAND_DISPLAY names"},
        {"X under openbox", Openbox, NoWayland, "", 0, ""},
        {"X with no window manager", NoWM, NoWayland, "", 1, noWM},
        {"X under twm", Twm, NoWayland, "", 1, noWM},
        {"X whose openbox was killed", OpenboxKilled, NoWayland, "", 1, noWM},
        {"X with no window manager, though a Wayland display is there", NoWM, WestonThere, "", 1,
         noWM},
        {"a Wayland session with no X display", NoX, WestonThere, "", 0, ""},
        {"an X display gone, a Wayland display there", XGone, WestonThere, "", 0, ""},
        {"SDL_VIDEODRIVER=wayland, X with no window manager", NoWM, WestonThere, "wayland", 0, ""},
        {"SDL_VIDEODRIVER=wayland, no compositor", Openbox, WaylandGone, "Wayland,x11", 1,
         "cannot reach the Wayland display \"gone-wayland\" that SDL_VIDEODRIVER asks for"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<XServer> bare;
        std::unique_ptr<Launch> wm;
        const XServer *x = nullptr;
        std::string display;
        if (c.x == Openbox)
            x = &XServer::Full();
        else if (c.x != NoX && c.x != XGone)
        {
            bare.reset(new XServer(1280, 720, false));
            x = bare.get();
            ASSERT_TRUE(StartWindowManager(*x, c.x, wm));
        }
        if (x != nullptr)
            display = x->Name();
        else if (c.x == XGone)
            display = gone;

        TempFolder runtime;
        Env env = {{"DISPLAY", display},
                   {"XDG_RUNTIME_DIR", runtime.Path()},
                   {"WAYLAND_DISPLAY", ""},
                   {"SDL_VIDEODRIVER", c.driver}};
        if (c.wayland == WaylandGone)
            env["WAYLAND_DISPLAY"] = "gone-wayland";
        if (c.wayland == WestonThere)
        {
            Weston &weston = Weston::Shared();
            ASSERT_TRUE(weston.Ready()) << weston.Err();
            env["WAYLAND_DISPLAY"] = weston.Socket();
            env["XDG_RUNTIME_DIR"] = weston.RuntimeDir();
        }

        std::string says = c.says;
        if (size_t at = says.find("%X"); at != std::string::npos)
            says.replace(at, 2, display);
        if (!says.empty())
            says = "clock: " + says + "\n";
        Launch check({"sh", CLOCK_CHECK_DISPLAY}, nullptr, env);
        EXPECT_EQ(check.Wait(30), c.status);
        EXPECT_EQ(check.Err(), says);
        EXPECT_EQ(check.Out(), "");
    }
}

} // namespace
