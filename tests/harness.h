// Test harness: X servers under a window manager, runs of the real clock
// through the scripted platform, and frames read back from them.
#pragma once

#include <SDL2/SDL.h>
#include <stdint.h>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Rgb
{
    uint8_t r, g, b;
    bool operator==(const Rgb &o) const
    {
        return r == o.r && g == o.g && b == o.b;
    }
    bool operator!=(const Rgb &o) const
    {
        return !(*this == o);
    }
};
std::ostream &operator<<(std::ostream &os, const Rgb &c);

const Rgb kBlack = {0, 0, 0};
const Rgb kCyan = {0, 255, 255};
const Rgb kNavy = {0, 0, 128};

struct Image
{
    int w = 0, h = 0;
    std::vector<uint8_t> px; // RGB, row after row
    Rgb At(int x, int y) const
    {
        const uint8_t *p = &px[(size_t(y) * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
    bool Empty() const
    {
        return px.empty();
    }
};

// Xvfb with one screen of the given size, under openbox unless asked to
// run without a window manager.
class XServer
{
  public:
    XServer(int w, int h, bool windowManager = true);
    ~XServer();
    const std::string &Name() const
    {
        return name_;
    }
    int Width() const
    {
        return w_;
    }
    int Height() const
    {
        return h_;
    }
    // One shared server per size for the whole test program.
    static XServer &Full();  // 1920 by 1080
    static XServer &Small(); // 1280 by 720

  private:
    int w_, h_;
    std::string name_;
    int xvfb_ = -1, wm_ = -1;
};

// The scripted platform's input: one pass per Pass() call.
struct Script
{
    std::string text;
    Script &Pass(long long time, uint64_t held = 0, int count = 1, bool capture = false);
    Script &Capture(long long time, uint64_t held = 0)
    {
        return Pass(time, held, 1, true);
    }
    Script &Exit(long loopTest);
};

// Seconds since 1970 for a time of day on the test's day, in UTC (the zone
// the runs use unless a test sets another).
long long At(int hour, int minute, int second);

struct Present
{
    long seq = 0;
    long pass = 0;
    bool renderer = false;
    Image sdl;    // the frame as the renderer held it (capture passes only)
    Image screen; // the X server's screen after the present (capture passes only)
};

struct PassLog
{
    std::vector<std::string> texts; // texts rendered, in order
    uint64_t down = 0;              // what hidKeysDown reported
    std::vector<long> presents;     // sequence numbers of its presents
};

struct AppRun
{
    int status = -1; // exit status; -1 when killed or crashed
    std::vector<std::string> log;
    std::vector<Present> presents;
    std::vector<PassLog> passes;
    std::vector<std::string> Calls() const; // the "call ..." lines, without "call "
    int Count(const std::string &prefix) const;
    std::string Stderr;
};

typedef std::map<std::string, std::string> Env;

std::string ScriptedApp(); // the clock built with the scripted platform
std::string DesktopApp();  // build/clock
std::string FontPath();    // the font the build packages
std::string FontBytes();
std::string ReadFile(const std::string &path);
std::string ThisProgram(); // the running test program's own path
// Polls cond every few milliseconds for up to seconds; true once it holds.
bool WaitFor(const std::function<bool()> &cond, double seconds);
// Whether the process has a Mesa driver mapped: SDL then presents through
// OpenGL rather than straight into the window system's framebuffer.
bool PresentsThroughOpenGL(int pid);

// Runs an app with DISPLAY set to the server (none when x is null), TZ=UTC0
// unless env says otherwise, and env added. Killed after timeoutSeconds.
AppRun RunApp(const Script &script, const XServer *x, const Env &env = {},
              const std::string &app = ScriptedApp(), int timeoutSeconds = 120);

// A program copied into a fresh folder, with the given romfs files beside it
// (name -> content); the folder is removed when the object goes.
class AppCopy
{
  public:
    AppCopy(const std::string &app, const std::map<std::string, std::string> &romfs);
    ~AppCopy();
    AppCopy(const AppCopy &) = delete;
    AppCopy &operator=(const AppCopy &) = delete;
    const std::string &Path() const
    {
        return path_;
    }
    const std::string &Folder() const
    {
        return folder_;
    }

  private:
    std::string folder_, path_;
};

// What the three lines should look like: a frame of size w by h cleared to
// bg, with each text stretched into its box by SDL's software renderer.
Image Reference(int w, int h, Rgb bg, const std::vector<std::pair<std::string, SDL_Rect>> &lines);

const SDL_Rect kClockBox = {640, 10, 630, 300};
const SDL_Rect kAlarmBox = {640, 360, 630, 300};
const SDL_Rect kStatusBox = {640, 660, 230, 103};

// Pixels where two images of equal size differ, with the first few listed.
std::string Diff(const Image &a, const Image &b, int *count = nullptr);
bool Solid(const Image &img, Rgb c);
Image Crop(const Image &img, const SDL_Rect &box); // the box's part of the image

// The box of the X server's screen as it shows now; empty when refused.
// (Xlib's own declaration of Display, without its macros.)
typedef struct _XDisplay Display;
Image GrabScreen(Display *display, const SDL_Rect &box);
// Whether the root window names a window manager's check window (EWMH).
bool WindowManagerRunning(Display *d);
// A press of the key with this X key symbol and its release, sent to the X
// server together, as a remote or scripted keyboard sends them.
void Tap(Display *display, unsigned long keysym);

// A fresh folder of mode 0700 under /tmp, removed when the object goes.
class TempFolder
{
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &Path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// A program running in the background, started as RunApp starts the clock:
// DISPLAY set to the server (none when x is null), TZ=UTC0 unless env says
// otherwise, and env added (an empty value unsets), in the folder cwd when
// one is given. Its stdout and stderr are kept. Killed if still running when
// the object goes.
class Launch
{
  public:
    Launch(const std::vector<std::string> &argv, const XServer *x, const Env &env = {},
           const std::string &cwd = "");
    ~Launch();
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;
    int Pid() const
    {
        return pid_;
    }
    bool Running();
    // Waits for the end, killing it after timeoutSeconds; the exit status,
    // -1 when killed or crashed.
    int Wait(int timeoutSeconds = 60);
    // Sends sig if it still runs, then waits as Wait does.
    int Stop(int sig, int timeoutSeconds = 60);
    std::string Out() const;
    std::string Err() const;

  private:
    int pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
    std::string dir_;
};
