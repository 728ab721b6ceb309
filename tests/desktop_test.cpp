// The desktop platform layer on a real X server: the packaged file system,
// the exit request, and the buttons from the keyboard and the first game
// controller, both in this process and through runs of the real clock.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

void WriteAll(const std::string &path, const std::string &data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string Hex(u64 bits)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", (unsigned long long)bits);
    return text;
}

// A virtual game controller with every button and axis, numbered as in
// SDL's game controller API.
SDL_Joystick *AttachPad(int *index)
{
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.name = "desktop_test pad";
    *index = SDL_JoystickAttachVirtualEx(&desc);
    return *index < 0 ? nullptr : SDL_JoystickOpen(*index);
}

void Detach(SDL_Joystick *joystick)
{
    SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    SDL_JoystickClose(joystick);
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == id)
            SDL_JoystickDetachVirtual(i);
}

// --- Probes: this program run again in a fresh process --------------------
//
// With DESKTOP_TEST_PROBE set, the program runs one probe instead of the
// tests and prints its findings as lines beginning "probe ".

const char *const kOpeners[] = {"fopen", "fopen64", "SDL_RWFromFile", "TTF_OpenFont"};

// The size and FNV-1a hash of a file's bytes.
std::string Digest(const std::string &bytes)
{
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 1099511628211ULL;
    char text[48];
    snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), (unsigned long long)h);
    return text;
}

// What the opener makes of the path: "-" when it cannot open it, else the
// digest of what it reads ("font" for a font the font library accepts).
std::string OpenWith(const std::string &opener, const char *path)
{
    std::string bytes;
    if (opener == "fopen" || opener == "fopen64")
    {
        FILE *f = opener == "fopen" ? fopen(path, "rb") : fopen64(path, "rb");
        if (f == nullptr)
            return "-";
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        fclose(f);
    }
    else if (opener == "SDL_RWFromFile")
    {
        SDL_RWops *rw = SDL_RWFromFile(path, "rb");
        if (rw == nullptr)
            return "-";
        char buf[4096];
        for (size_t n; (n = SDL_RWread(rw, buf, 1, sizeof buf)) > 0;)
            bytes.append(buf, n);
        SDL_RWclose(rw);
    }
    else
    {
        if (!TTF_WasInit())
            TTF_Init();
        TTF_Font *font = TTF_OpenFont(path, 30);
        if (font == nullptr)
            return "-";
        TTF_CloseFont(font);
        return "font";
    }
    return Digest(bytes);
}

// Opens each path of DESKTOP_TEST_PATHS (one a line) with every opener,
// before and after mounting.
void ProbeRomfs()
{
    std::vector<std::string> paths;
    std::istringstream in(getenv("DESKTOP_TEST_PATHS") ? getenv("DESKTOP_TEST_PATHS") : "");
    for (std::string line; std::getline(in, line);)
        paths.push_back(line);
    for (const char *stage : {"before", "after"})
    {
        if (strcmp(stage, "after") == 0)
            printf("probe init %u\n", (unsigned)romfsInit());
        for (const char *opener : kOpeners)
            for (const std::string &path : paths)
                printf("probe %s %s %s\t%s\n", stage, opener, path.c_str(),
                       OpenWith(opener, path.c_str()).c_str());
    }
}

// A game controller held before the program's first scan.
void ProbeFirstScan()
{
    SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER);
    int index = -1;
    SDL_Joystick *pad = AttachPad(&index);
    printf("probe joysticks %d\n", SDL_NumJoysticks());
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
    for (int scan = 0; scan < 2; scan++)
    {
        hidScanInput();
        printf("probe scan%d %s\n", scan, Hex(hidKeysDown(CONTROLLER_P1_AUTO)).c_str());
    }
}

// appletMainLoop before and after DESKTOP_TEST_EVENT: an SDL event pushed
// (quit, close, focus, user) or a signal raised (SIGTERM, SIGINT).
void ProbeLoop()
{
    SDL_Init(SDL_INIT_EVENTS);
    printf("probe before %d\n", appletMainLoop());
    std::string what = getenv("DESKTOP_TEST_EVENT") ? getenv("DESKTOP_TEST_EVENT") : "";
    SDL_Event e;
    SDL_zero(e);
    if (what == "SIGTERM" || what == "SIGINT")
        raise(what == "SIGTERM" ? SIGTERM : SIGINT);
    else
    {
        e.type = what == "quit" ? SDL_QUIT : what == "user" ? SDL_USEREVENT : SDL_WINDOWEVENT;
        e.window.event = what == "close" ? SDL_WINDOWEVENT_CLOSE : SDL_WINDOWEVENT_FOCUS_LOST;
        SDL_PushEvent(&e);
    }
    printf("probe after %d\n", appletMainLoop());
    printf("probe later %d\n", appletMainLoop());
}

class ProbeMode : public testing::Environment
{
  public:
    void SetUp() override
    {
        const char *probe = getenv("DESKTOP_TEST_PROBE");
        if (probe == nullptr)
            return;
        if (strcmp(probe, "romfs") == 0)
            ProbeRomfs();
        else if (strcmp(probe, "first-scan") == 0)
            ProbeFirstScan();
        else if (strcmp(probe, "loop") == 0)
            ProbeLoop();
        fflush(stdout);
        _exit(0);
    }
};
testing::Environment *const probeMode = testing::AddGlobalTestEnvironment(new ProbeMode);

// The "probe ..." lines of a probe run, without "probe ".
std::map<std::string, std::string> RunProbe(const std::string &program, const std::string &probe,
                                            const std::string &cwd = "", const Env &env = {})
{
    Env all = env;
    all["DESKTOP_TEST_PROBE"] = probe;
    Launch run({program}, nullptr, all, cwd);
    int status = run.Wait();
    std::map<std::string, std::string> found;
    std::istringstream out(run.Out());
    for (std::string line; std::getline(out, line);)
        if (line.rfind("probe ", 0) == 0)
        {
            size_t tab = line.find('\t');
            size_t split = tab != std::string::npos ? tab : line.rfind(' ');
            found[line.substr(6, split - 6)] = line.substr(split + 1);
        }
    if (status != 0)
        ADD_FAILURE() << "probe " << probe << " ended with " << status << ":\n" << run.Err();
    return found;
}

// --- romfs ----------------------------------------------------------------

// Where a program finds its packaged files, and where it is started from.
struct Layout
{
    const char *name;
    bool copy;        // a copy of this program in a fresh folder, else this program in the build
    bool withFiles;   // the copy gets a romfs folder with CopyFiles()
    bool romfsFile;   // the copy gets a plain file named romfs instead
    bool throughLink; // started through a symbolic link in the working folder
};

const Layout kLayouts[] = {
    {"the build's program, started from another folder", false, false, false, false},
    {"a copy with its own files", true, true, false, false},
    {"a copy started through a link in the working folder", true, true, false, true},
    {"a copy without a romfs folder", true, false, false, false},
    {"a copy beside a plain file named romfs", true, false, true, false},
};

// The working folder: a plain file, and decoys for a romfs resolved from
// the working folder or opened under its literal name.
const std::map<std::string, std::string> kWorkingFiles = {
    {"plain.txt", "plain file in the working folder"},
    {"romfs/a.txt", "romfs folder in the working folder"},
    {"romfs:/a.txt", "folder named romfs: in the working folder"},
};

struct PathCase
{
    const char *path;
    const char *packaged; // the packaged file it opens once mounted, if present (null: refused)
    const char *working;  // for other paths: the working folder's file it opens
};

const PathCase kPaths[] = {
    {"romfs:/fonts/FSEX300.ttf", "fonts/FSEX300.ttf", nullptr},
    {"romfs:/fonts/OFL.txt", "fonts/OFL.txt", nullptr},
    {"romfs:/a.txt", "a.txt", nullptr},
    {"romfs:/sub/b.txt", "sub/b.txt", nullptr},
    {"romfs:/..hidden", "..hidden", nullptr},
    {"romfs:/missing.txt", "missing.txt", nullptr},
    {"romfs:/../x", nullptr, nullptr},
    {"romfs:/..", nullptr, nullptr},
    {"romfs:/sub/..", nullptr, nullptr},
    {"romfs:/sub/../a.txt", nullptr, nullptr},
    {"romfs:/fonts/../fonts/FSEX300.ttf", nullptr, nullptr},
    {"plain.txt", nullptr, "plain.txt"},
    {"romfs/a.txt", nullptr, "romfs/a.txt"},
    {"./romfs/a.txt", nullptr, "romfs/a.txt"},
};

// What the packaged folder of the build holds.
std::map<std::string, std::string> BuildFiles()
{
    std::string fonts = fs::path(FontPath()).parent_path();
    return {{"fonts/FSEX300.ttf", FontBytes()}, {"fonts/OFL.txt", ReadFile(fonts + "/OFL.txt")}};
}

std::map<std::string, std::string> CopyFiles()
{
    return {{"fonts/FSEX300.ttf", FontBytes()},
            {"a.txt", "packaged a"},
            {"sub/b.txt", "packaged b"},
            {"..hidden", "packaged, named with two dots"}};
}

std::string Expected(const std::string &opener, const std::string *bytes)
{
    if (bytes == nullptr)
        return "-";
    if (opener == "TTF_OpenFont")
        return *bytes == FontBytes() ? "font" : "-";
    return Digest(*bytes);
}

// Before romfsInit no "romfs:/" path opens; after it each opens its packaged
// file, with ".." refused, from whatever folder the program runs in; other
// paths are opened as they are. Every opener, and the libraries on top of
// fopen, see the same.
TEST(Romfs, PathsBeforeAndAfterMounting)
{
    std::string paths;
    for (const PathCase &p : kPaths)
        paths += std::string(p.path) + "\n";
    for (const Layout &layout : kLayouts)
    {
        SCOPED_TRACE(layout.name);
        std::string work = fs::temp_directory_path() / ("desktop_test." + std::to_string(getpid()));
        fs::remove_all(work);
        for (const auto &f : kWorkingFiles)
            WriteAll(work + "/" + f.first, f.second);

        std::map<std::string, std::string> packaged = BuildFiles();
        std::string program = ThisProgram(), copyDir;
        std::optional<AppCopy> copy;
        if (layout.copy)
        {
            packaged = layout.withFiles ? CopyFiles() : std::map<std::string, std::string>{};
            copy.emplace(ThisProgram(), packaged);
            program = copy->Path();
            copyDir = copy->Folder();
            WriteAll(copyDir + "/x", "beside the program, outside romfs");
            if (layout.romfsFile)
                WriteAll(copyDir + "/romfs", "a file, not a folder");
        }
        if (layout.throughLink)
        {
            fs::create_symlink(program, work + "/link");
            program = "./link";
        }
        bool mounts = !layout.copy || layout.withFiles;

        std::map<std::string, std::string> found =
            RunProbe(program, "romfs", work, {{"DESKTOP_TEST_PATHS", paths}});
        if (mounts)
            EXPECT_EQ(found["init"], "0");
        else
            EXPECT_NE(found["init"], "0");
        EXPECT_NE(found["init"], "") << "the probe never called romfsInit";
        for (const PathCase &p : kPaths)
            for (const char *stage : {"before", "after"})
                for (const char *opener : kOpeners)
                {
                    const std::string *bytes = nullptr;
                    if (p.working != nullptr)
                        bytes = &kWorkingFiles.at(p.working);
                    else if (p.packaged != nullptr && mounts && strcmp(stage, "after") == 0 &&
                             packaged.count(p.packaged))
                        bytes = &packaged.at(p.packaged);
                    std::string key = std::string(stage) + " " + opener + " " + p.path;
                    EXPECT_EQ(found[key], Expected(opener, bytes)) << key;
                }

        fs::remove_all(work);
    }
}

// --- appletMainLoop ----------------------------------------------------------

// appletMainLoop stays true until a quit event, a window's close event, SIGTERM
// or SIGINT, and is false from then on; other events leave it true. Each case
// runs in a fresh program, with SDL's own signal handlers off.
TEST(MainLoop, EndsOnQuitCloseAndSignalsOnly)
{
    struct Case
    {
        const char *event;
        bool ends;
    };
    const Case cases[] = {
        {"quit", true},   {"close", true}, {"SIGTERM", true},
        {"SIGINT", true}, {"user", false}, {"focus", false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.event);
        std::map<std::string, std::string> found =
            RunProbe(ThisProgram(), "loop", "",
                     {{"DESKTOP_TEST_EVENT", c.event}, {"SDL_NO_SIGNAL_HANDLERS", "1"}});
        EXPECT_EQ(found["before"], "1");
        EXPECT_EQ(found["after"], c.ends ? "0" : "1");
        EXPECT_EQ(found["later"], c.ends ? "0" : "1");
    }
}

// --- Input in this process -------------------------------------------------

// A step of input and what the scan that sees it must report.
enum Source
{
    Key,    // code: an X key symbol; value 1 down, 0 up
    Button, // code: an SDL game controller button; value 1 down, 0 up
    Axis,   // code: an SDL game controller axis; value: the fraction of its travel
};

struct Step
{
    Source source;
    long code;
    double value;
    u64 down;
};

std::ostream &operator<<(std::ostream &os, const Step &s)
{
    const char *name = s.source == Key ? XKeysymToString(KeySym(s.code))
                       : s.source == Button
                           ? SDL_GameControllerGetStringForButton(SDL_GameControllerButton(s.code))
                           : SDL_GameControllerGetStringForAxis(SDL_GameControllerAxis(s.code));
    return os << (name ? name : "?") << " " << s.value;
}

bool IsTrigger(long axis)
{
    return axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
}

// A joystick axis value for a fraction of the travel: sticks from the centre
// (negative: left or up), triggers from released.
Sint16 AxisValue(long axis, double fraction)
{
    if (IsTrigger(axis))
        return Sint16(SDL_JOYSTICK_AXIS_MIN +
                      fraction * (SDL_JOYSTICK_AXIS_MAX - SDL_JOYSTICK_AXIS_MIN));
    return Sint16(fraction * SDL_JOYSTICK_AXIS_MAX);
}

// SDL in this process on the full-size server, with a window that has the
// keyboard focus and one virtual game controller, as the clock would see
// them. SDL stays up for the whole program; each group gets its own window.
class Input : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        setenv("DISPLAY", XServer::Full().Name().c_str(), 1);
        const Uint32 wanted = SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER;
        if (SDL_WasInit(wanted) != wanted)
            SDL_Init(wanted);
        window = SDL_CreateWindow("desktop_test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  320, 240, 0);
        display = XOpenDisplay(XServer::Full().Name().c_str());
    }

    static void TearDownTestSuite()
    {
        if (window != nullptr)
            SDL_DestroyWindow(window);
        window = nullptr;
        appletMainLoop();
        if (display != nullptr)
            XCloseDisplay(display);
        display = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(window, nullptr) << SDL_GetError();
        ASSERT_NE(display, nullptr);
        SDL_RaiseWindow(window);
        ASSERT_TRUE(WaitFor(
            []
            {
                appletMainLoop();
                return SDL_GetKeyboardFocus() == window;
            },
            30))
            << "the window never got the keyboard focus";
        pad = AttachPad(&padIndex);
        ASSERT_NE(pad, nullptr) << SDL_GetError();
        ASSERT_EQ(padIndex, 0) << "another joystick is attached to this machine";
        ASSERT_TRUE(SDL_IsGameController(padIndex));
        for (int i = 0; i < 2; i++)
            Scan();
        ASSERT_EQ(Scan(), 0u) << "buttons held before the test";
    }

    void TearDown() override
    {
        for (KeySym sym : held)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), False, CurrentTime);
        XSync(display, False);
        held.clear();
        if (pad != nullptr)
            Detach(pad);
        pad = nullptr;
        WaitFor(
            []
            {
                Scan();
                return PressedKeys() == 0;
            },
            10);
    }

    // One pass of the clock's loop as far as input goes.
    static u64 Scan()
    {
        appletMainLoop();
        hidScanInput();
        return hidKeysDown(CONTROLLER_P1_AUTO);
    }

    static int PressedKeys()
    {
        int count = 0;
        const Uint8 *state = SDL_GetKeyboardState(&count);
        int pressed = 0;
        for (int i = 0; i < count; i++)
            pressed += state[i] != 0;
        return pressed;
    }

    // False when the step cannot be taken on this keyboard layout.
    bool Apply(const Step &s, SDL_Joystick *joystick)
    {
        if (s.source == Key)
        {
            KeyCode code = XKeysymToKeycode(display, KeySym(s.code));
            if (code == 0)
                return false;
            XTestFakeKeyEvent(display, code, s.value != 0, CurrentTime);
            XSync(display, False);
            if (s.value != 0)
                held.push_back(KeySym(s.code));
            else
                held.erase(std::find(held.begin(), held.end(), KeySym(s.code)));
        }
        else if (s.source == Button)
            SDL_JoystickSetVirtualButton(joystick, int(s.code), Uint8(s.value));
        else
            SDL_JoystickSetVirtualAxis(joystick, int(s.code), AxisValue(s.code, s.value));
        return true;
    }

    // Takes each step and scans until SDL has seen it (a key goes through the
    // X server, a controller's new state is there at the next scan). The scan
    // that sees it must report the step's bits, the scans before it nothing,
    // and two more scans with nothing changed nothing either.
    void Run(const std::vector<Step> &steps, SDL_Joystick *joystick = nullptr)
    {
        if (joystick == nullptr)
            joystick = pad;
        for (size_t i = 0; i < steps.size(); i++)
        {
            const Step &s = steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i << ": " << s);
            int keys = int(held.size());
            if (!Apply(s, joystick))
                continue;
            std::vector<u64> downs;
            bool seen = WaitFor(
                [&]
                {
                    downs.push_back(Scan());
                    return s.source != Key || PressedKeys() == keys + (s.value != 0 ? 1 : -1);
                },
                10);
            ASSERT_TRUE(seen) << "SDL never saw the key";
            std::vector<u64> want(downs.size(), 0);
            want.back() = s.down;
            EXPECT_EQ(downs, want) << "want " << Hex(s.down) << " at the scan that sees it";
            for (int again = 0; again < 2; again++)
                EXPECT_EQ(Scan(), 0u) << "scan " << again + 1 << " after it, with nothing new";
        }
    }

    static SDL_Window *window;
    static Display *display;
    SDL_Joystick *pad = nullptr;
    int padIndex = -1;
    std::vector<KeySym> held;
};

SDL_Window *Input::window = nullptr;
Display *Input::display = nullptr;

// One input and the bits it stands for.
struct Mapping
{
    Source source;
    long code;
    double value;
    u64 bits;
};

// Each input pressed, held and let go: reported once, at the scan that sees
// it go down.
std::vector<Step> PressAndRelease(const std::vector<Mapping> &table)
{
    std::vector<Step> steps;
    for (const Mapping &m : table)
    {
        steps.push_back({m.source, m.code, m.value, m.bits});
        steps.push_back({m.source, m.code, 0, 0});
    }
    return steps;
}

// Keys by the symbol they carry on the server's layout; a symbol the layout
// does not have is left out.
const std::vector<Mapping> kKeys = {
    {Key, XK_Up, 1, KEY_DUP},
    {Key, XK_Down, 1, KEY_DDOWN},
    {Key, XK_Left, 1, KEY_DLEFT},
    {Key, XK_Right, 1, KEY_DRIGHT},
    {Key, XK_a, 1, KEY_A},
    {Key, XK_b, 1, KEY_B},
    {Key, XK_x, 1, KEY_X},
    {Key, XK_y, 1, KEY_Y},
    {Key, XK_Escape, 1, KEY_PLUS},
    {Key, XK_plus, 1, KEY_PLUS}, // the main-row key carrying +, shifted or not
    {Key, XK_KP_Add, 1, KEY_PLUS},
    {Key, XK_minus, 1, KEY_MINUS},
    {Key, XK_KP_Subtract, 1, KEY_MINUS},
    // keys that stand for nothing, among them the keys where other layouts
    // carry the ones above
    {Key, XK_c, 1, 0},
    {Key, XK_q, 1, 0},
    {Key, XK_z, 1, 0},
    {Key, XK_w, 1, 0},
    {Key, XK_Return, 1, 0},
    {Key, XK_space, 1, 0},
    {Key, XK_KP_Enter, 1, 0},
    {Key, XK_ssharp, 1, 0},
    {Key, XK_dead_acute, 1, 0},
    {Key, XK_parenright, 1, 0},
    {Key, XK_bracketright, 1, 0},
    {Key, XK_slash, 1, 0},
};

// The keyboard layout of the shared server, set for one group of tests and
// set back to "us" after it.
void SetLayout(const std::string &layout)
{
    Launch run({"setxkbmap", "-display", XServer::Full().Name(), layout}, &XServer::Full());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
}

// A keyboard layout, a key by which SDL's key map tells it, and the keys of
// kKeys left untested on it.
struct KeyLayout
{
    const char *name;
    SDL_Scancode key;
    SDL_Keycode carries;
    std::vector<KeySym> untested;
};

// SDL takes the number row of AZERTY layouts for digits, so the - on their
// 6 key is not known as -; only the keypad's is.
const KeyLayout kKeyLayouts[] = {
    {"us", SDL_SCANCODE_Y, SDLK_y, {}},
    {"de", SDL_SCANCODE_Y, SDLK_z, {}},
    {"fr", SDL_SCANCODE_Q, SDLK_a, {XK_minus}},
};

void PrintTo(const KeyLayout &layout, std::ostream *os)
{
    *os << layout.name;
}

class Keyboard : public Input, public testing::WithParamInterface<KeyLayout>
{
  protected:
    void SetUp() override
    {
        SetLayout(GetParam().name);
        // Xlib keeps the key map of a connection; the test's own starts anew.
        if (display != nullptr)
        {
            XCloseDisplay(display);
            display = XOpenDisplay(XServer::Full().Name().c_str());
        }
        Input::SetUp();
        ASSERT_TRUE(WaitFor(
            []
            {
                Scan();
                return SDL_GetKeyFromScancode(GetParam().key) == GetParam().carries;
            },
            10))
            << "SDL did not take up the layout";
    }

    void TearDown() override
    {
        Input::TearDown();
        SetLayout("us");
    }
};

TEST_P(Keyboard, EachKeyReportsItsBitsOnceWhenItGoesDown)
{
    std::vector<Mapping> keys;
    for (const Mapping &m : kKeys)
        if (std::count(GetParam().untested.begin(), GetParam().untested.end(), KeySym(m.code)) == 0)
            keys.push_back(m);
    Run(PressAndRelease(keys));
}

// Held keys count once; a key that shares its bit with a held one adds
// nothing; a key let go and pressed again counts again.
TEST_P(Keyboard, KeysTogether)
{
    Run({
        {Key, XK_a, 1, KEY_A},
        {Key, XK_b, 1, KEY_B},
        {Key, XK_a, 0, 0},
        {Key, XK_a, 1, KEY_A},
        {Key, XK_Up, 1, KEY_DUP},
        {Key, XK_Right, 1, KEY_DRIGHT},
        {Key, XK_Up, 0, 0},
        {Key, XK_a, 0, 0},
        {Key, XK_b, 0, 0},
        {Key, XK_Right, 0, 0},
        {Key, XK_Escape, 1, KEY_PLUS},
        {Key, XK_KP_Add, 1, 0},
        {Key, XK_Escape, 0, 0},
        {Key, XK_KP_Add, 0, 0},
        {Key, XK_KP_Add, 1, KEY_PLUS},
        {Key, XK_KP_Add, 0, 0},
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, Keyboard, testing::ValuesIn(kKeyLayouts),
                         [](const testing::TestParamInfo<KeyLayout> &info)
                         { return std::string(info.param.name); });

using Controller = Input;

// The game controller by its buttons' labels; each stick's direction
// beyond half of its travel, and the triggers beyond half of theirs.
TEST_F(Controller, EachInputReportsItsBitsOnceWhenItGoesDown)
{
    Run(PressAndRelease({
        {Button, SDL_CONTROLLER_BUTTON_A, 1, KEY_A},
        {Button, SDL_CONTROLLER_BUTTON_B, 1, KEY_B},
        {Button, SDL_CONTROLLER_BUTTON_X, 1, KEY_X},
        {Button, SDL_CONTROLLER_BUTTON_Y, 1, KEY_Y},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_UP, 1, KEY_DUP},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1, KEY_DDOWN},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1, KEY_DLEFT},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 1, KEY_DRIGHT},
        {Button, SDL_CONTROLLER_BUTTON_START, 1, KEY_PLUS},
        {Button, SDL_CONTROLLER_BUTTON_BACK, 1, KEY_MINUS},
        {Button, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1, KEY_L},
        {Button, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 1, KEY_R},
        {Button, SDL_CONTROLLER_BUTTON_LEFTSTICK, 1, KEY_LSTICK},
        {Button, SDL_CONTROLLER_BUTTON_RIGHTSTICK, 1, KEY_RSTICK},
        {Button, SDL_CONTROLLER_BUTTON_GUIDE, 1, 0},
        {Button, SDL_CONTROLLER_BUTTON_MISC1, 1, 0},
        {Button, SDL_CONTROLLER_BUTTON_TOUCHPAD, 1, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, -1.0, KEY_LSTICK_LEFT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, -0.6, KEY_LSTICK_LEFT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, -0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 0.6, KEY_LSTICK_RIGHT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 1.0, KEY_LSTICK_RIGHT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTY, -0.6, KEY_LSTICK_UP},
        {Axis, SDL_CONTROLLER_AXIS_LEFTY, -0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTY, 0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTY, 0.6, KEY_LSTICK_DOWN},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTX, -0.6, KEY_RSTICK_LEFT},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTX, -0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTX, 0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTX, 0.6, KEY_RSTICK_RIGHT},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTY, -0.6, KEY_RSTICK_UP},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTY, -0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTY, 0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTY, 0.6, KEY_RSTICK_DOWN},
        {Axis, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0.6, KEY_ZL},
        {Axis, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1.0, KEY_ZL},
        {Axis, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0.4, 0},
        {Axis, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0.6, KEY_ZR},
        {Axis, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1.0, KEY_ZR},
    }));
}

// Held inputs count once, across the controller and the keyboard; a stick
// swung across reports the new side; a stick let back under half way and
// pushed again counts again.
TEST_F(Controller, InputsTogether)
{
    Run({
        {Button, SDL_CONTROLLER_BUTTON_A, 1, KEY_A},
        {Button, SDL_CONTROLLER_BUTTON_B, 1, KEY_B},
        {Button, SDL_CONTROLLER_BUTTON_A, 0, 0},
        {Button, SDL_CONTROLLER_BUTTON_A, 1, KEY_A},
        {Button, SDL_CONTROLLER_BUTTON_A, 0, 0},
        {Button, SDL_CONTROLLER_BUTTON_B, 0, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, -0.8, KEY_LSTICK_LEFT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 0.8, KEY_LSTICK_RIGHT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 1.0, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 0.3, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 0.8, KEY_LSTICK_RIGHT},
        {Axis, SDL_CONTROLLER_AXIS_LEFTX, 0, 0},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_UP, 1, KEY_DUP},
        {Axis, SDL_CONTROLLER_AXIS_LEFTY, -0.8, KEY_LSTICK_UP},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTY, -0.8, KEY_RSTICK_UP},
        {Key, XK_Up, 1, 0},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_UP, 0, 0},
        {Key, XK_Up, 0, 0},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_UP, 1, KEY_DUP},
        {Button, SDL_CONTROLLER_BUTTON_DPAD_UP, 0, 0},
        {Axis, SDL_CONTROLLER_AXIS_LEFTY, 0, 0},
        {Axis, SDL_CONTROLLER_AXIS_RIGHTY, 0, 0},
        {Key, XK_Escape, 1, KEY_PLUS},
        {Button, SDL_CONTROLLER_BUTTON_START, 1, 0},
        {Key, XK_Escape, 0, 0},
        {Button, SDL_CONTROLLER_BUTTON_START, 0, 0},
        {Button, SDL_CONTROLLER_BUTTON_START, 1, KEY_PLUS},
        {Button, SDL_CONTROLLER_BUTTON_START, 0, 0},
    });
}

// Only the first game controller counts: the others are not read until the
// first goes, and then the one plugged in next is the first; a controller
// plugged in later is read, and a joystick without a game controller mapping
// does not count as one.
TEST_F(Controller, OnlyTheFirstGameControllerCounts)
{
    int index = -1;
    SDL_Joystick *second = AttachPad(&index);
    SDL_Joystick *third = AttachPad(&index);
    ASSERT_NE(third, nullptr) << SDL_GetError();
    Run({{Button, SDL_CONTROLLER_BUTTON_A, 1, 0}}, second);
    Run({{Button, SDL_CONTROLLER_BUTTON_Y, 1, 0}}, third);
    Run({{Button, SDL_CONTROLLER_BUTTON_B, 1, KEY_B}});

    Detach(pad);
    pad = nullptr;
    EXPECT_EQ(Scan(), KEY_A) << "the second, holding A, is now the first";
    EXPECT_EQ(Scan(), 0u);
    Run({{Button, SDL_CONTROLLER_BUTTON_X, 1, KEY_X}}, second);
    Run({{Button, SDL_CONTROLLER_BUTTON_B, 1, 0}}, third);
    Detach(second);
    Detach(third);
    EXPECT_EQ(Scan(), 0u);

    // A plain joystick ahead of a controller plugged in while running.
    SDL_VirtualJoystickDesc plain;
    SDL_zero(plain);
    plain.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    plain.type = SDL_JOYSTICK_TYPE_UNKNOWN;
    plain.nbuttons = 4;
    plain.naxes = 2;
    plain.name = "desktop_test plain joystick";
    int plainIndex = SDL_JoystickAttachVirtualEx(&plain);
    ASSERT_EQ(plainIndex, 0);
    ASSERT_FALSE(SDL_IsGameController(plainIndex));
    SDL_Joystick *joystick = SDL_JoystickOpen(plainIndex);
    Run({{Button, 0, 1, 0}, {Axis, 0, -1.0, 0}}, joystick);
    pad = AttachPad(&padIndex);
    ASSERT_EQ(padIndex, 1);
    ASSERT_TRUE(SDL_IsGameController(padIndex));
    Run({{Button, SDL_CONTROLLER_BUTTON_Y, 1, KEY_Y}, {Button, SDL_CONTROLLER_BUTTON_Y, 0, 0}});
    Detach(joystick);
}

// --- Presses shorter than a scan ----------------------------------------------

class ShortPresses : public Input
{
  protected:
    // The buttons reported by each scan that reported any, scanning every
    // few milliseconds for the given time from a little after the last input.
    static std::vector<u64> ScanFor(double seconds)
    {
        usleep(50000);
        std::vector<u64> reported;
        WaitFor(
            [&]
            {
                if (u64 bits = Scan())
                    reported.push_back(bits);
                return false;
            },
            seconds);
        return reported;
    }
};

// Taps of a key 30 ms apart, all before the next scan, count one each, one
// a scan; a tap followed by a press that is still held counts twice; the
// key's auto-repeat adds nothing.
TEST_F(ShortPresses, KeyTapsCountOneEachAtTheScansThatFollow)
{
    XKeyboardState keyboard;
    XGetKeyboardControl(display, &keyboard);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);
    for (int i = 0; i < 5; i++)
    {
        Tap(display, XK_Up);
        usleep(30000);
    }
    Tap(display, XK_a);
    EXPECT_EQ(ScanFor(0.5),
              (std::vector<u64>{KEY_DUP | KEY_A, KEY_DUP, KEY_DUP, KEY_DUP, KEY_DUP}));

    // Escape and the keypad's + both stand for Plus: a tap of each is two
    // presses of it.
    Tap(display, XK_Escape);
    usleep(30000);
    Tap(display, XK_KP_Add);
    EXPECT_EQ(ScanFor(0.5), (std::vector<u64>{KEY_PLUS, KEY_PLUS}));

    // Held well past the X server's auto-repeat delay.
    Tap(display, XK_Right);
    usleep(30000);
    ASSERT_TRUE(Apply({Key, XK_Right, 1, 0}, pad));
    EXPECT_EQ(ScanFor(1.5), (std::vector<u64>{KEY_DRIGHT, KEY_DRIGHT}));
}

// A controller's button or stick pushed and let go again between two scans,
// while SDL takes its events in the loop test, counts once at the next scan;
// two such presses count at the next two scans.
TEST_F(ShortPresses, ControllerPressesBetweenScansCountOneEach)
{
    struct Case
    {
        const char *name;
        Source source;
        long code;
        double value;
        int times;
        u64 bit;
    };
    const Case cases[] = {
        {"A once", Button, SDL_CONTROLLER_BUTTON_A, 1, 1, KEY_A},
        {"d-pad up twice", Button, SDL_CONTROLLER_BUTTON_DPAD_UP, 1, 2, KEY_DUP},
        {"left stick left once", Axis, SDL_CONTROLLER_AXIS_LEFTX, -1.0, 1, KEY_LSTICK_LEFT},
        {"right stick down twice", Axis, SDL_CONTROLLER_AXIS_RIGHTY, 0.8, 2, KEY_RSTICK_DOWN},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.times; i++)
        {
            Apply({c.source, c.code, c.value, 0}, pad);
            appletMainLoop();
            Apply({c.source, c.code, 0, 0}, pad);
            appletMainLoop();
        }
        EXPECT_EQ(ScanFor(0.1), std::vector<u64>(size_t(c.times), c.bit));
    }
}

// Nothing counts as held before the first scan: a button already down when
// a fresh program first scans is reported by that scan.
TEST(FirstScan, ReportsWhatIsAlreadyHeld)
{
    std::map<std::string, std::string> found = RunProbe(ThisProgram(), "first-scan");
    ASSERT_EQ(found["joysticks"], "1") << "another joystick is attached to this machine";
    EXPECT_EQ(found["scan0"], Hex(KEY_A));
    EXPECT_EQ(found["scan1"], Hex(0));
}

// --- The real clock ----------------------------------------------------------

// The alarm and status lines as the clock should show them; the clock line
// follows the real time, so it is never compared.
struct Lines
{
    Image alarm, status;
};

Lines Want(const std::string &alarm, const std::string &status)
{
    const XServer &x = XServer::Full();
    Image frame =
        Reference(x.Width(), x.Height(), kBlack, {{alarm, kAlarmBox}, {status, kStatusBox}});
    return {Crop(frame, kAlarmBox), Crop(frame, kStatusBox)};
}

// The real clock, build/clock, on the full-size server, driven through the
// X server like a user would.
class Clock : public testing::Test
{
  protected:
    void SetUp() override
    {
        display = XOpenDisplay(XServer::Full().Name().c_str());
        ASSERT_NE(display, nullptr);
    }

    void TearDown() override
    {
        for (KeySym sym : held)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), False, CurrentTime);
        XSync(display, False);
        app.reset();
        XCloseDisplay(display);
    }

    // Starts the clock and waits until it shows its first lines and has the
    // focus.
    void Start(const Env &env = {})
    {
        static const Lines first = Want("0:00 0", "Alarm is Off");
        app.reset(new Launch({DesktopApp()}, &XServer::Full(), env));
        bool up = WaitFor([&] { return Shows(first) && ClockWindow() != 0; }, 30);
        ASSERT_TRUE(up) << "the clock never came up:\n" << app->Err();
    }

    bool Shows(const Lines &want)
    {
        return GrabScreen(display, kAlarmBox).px == want.alarm.px &&
               GrabScreen(display, kStatusBox).px == want.status.px;
    }

    // The window with the focus when it is the clock's, else 0.
    Window ClockWindow()
    {
        Window active = WindowProperty(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
        return active != 0 && WindowProperty(active, "_NET_WM_PID") == Window(app->Pid()) ? active
                                                                                          : 0;
    }

    unsigned long WindowProperty(Window w, const char *name)
    {
        Atom type;
        int format;
        unsigned long n, left;
        unsigned char *data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 1, False,
                               AnyPropertyType, &type, &format, &n, &left, &data) == Success &&
            n == 1 && format == 32)
            value = *reinterpret_cast<unsigned long *>(data);
        if (data != nullptr)
            XFree(data);
        return value;
    }

    void Key(KeySym sym, bool down)
    {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down, CurrentTime);
        XSync(display, False);
        if (down)
            held.push_back(sym);
        else
            held.erase(std::find(held.begin(), held.end(), sym));
    }

    // Asks the window to close, as the window manager does for the user.
    void CloseWindow(Window w)
    {
        XEvent e;
        memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, w, False, NoEventMask, &e);
        XSync(display, False);
    }

    Display *display = nullptr;
    std::unique_ptr<Launch> app;
    std::vector<KeySym> held;
};

// How a user or the system ends a run.
enum How
{
    BySignal,  // what: the signal
    ByKey,     // what: the key, held until the run ends
    ByClosing, // the window manager's close request
};

struct Ending
{
    const char *name;
    How how;
    long what;
    Env env;
};

void PrintTo(const Ending &e, std::ostream *os)
{
    *os << e.name;
}

class Endings : public Clock, public testing::WithParamInterface<Ending>
{
};

TEST_P(Endings, EndTheRunWithStatusZero)
{
    const Ending &e = GetParam();
    Start(e.env);
    Window w = ClockWindow();
    if (e.how == BySignal)
        kill(app->Pid(), int(e.what));
    else if (e.how == ByKey)
        Key(KeySym(e.what), true);
    else
        CloseWindow(w);
    EXPECT_EQ(app->Wait(30), 0) << app->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Clock, Endings,
    testing::Values(
        Ending{"SIGTERM", BySignal, SIGTERM, {}}, Ending{"SIGINT", BySignal, SIGINT, {}},
        // The platform's own handlers, not SDL's, then see the signals.
        Ending{"SIGTERMWithoutSDLSignalHandlers",
               BySignal,
               SIGTERM,
               {{"SDL_NO_SIGNAL_HANDLERS", "1"}}},
        Ending{
            "SIGINTWithoutSDLSignalHandlers", BySignal, SIGINT, {{"SDL_NO_SIGNAL_HANDLERS", "1"}}},
        Ending{"Escape", ByKey, XK_Escape, {}}, Ending{"KeypadPlus", ByKey, XK_KP_Add, {}},
        Ending{"TheKeyCarryingPlus", ByKey, XK_plus, {}}, Ending{"WindowClosed", ByClosing, 0, {}},
        // SDL then reports the close alone, without a quit event.
        Ending{"WindowClosedWithoutQuitEvent",
               ByClosing,
               0,
               {{"SDL_QUIT_ON_LAST_WINDOW_CLOSE", "0"}}}),
    [](const testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

// The keyboard sets the alarm to 2:01 and arms it, each press seen on the
// screen before the next key goes down; as no key follows itself, no press
// depends on how fast the loop turns. The alarm line shows a press on the
// frame after it, the status line on the same frame.
TEST_F(Clock, KeyboardSetsAndArmsTheAlarm)
{
    // The armed alarm would flash the screen if the real time reached 2:01
    // (UTC) during the run; then it is left unarmed.
    int minute = int(time(nullptr) / 60 % (24 * 60));
    bool mayBeDue = minute >= 2 * 60 - 2 && minute <= 2 * 60 + 2;
    struct Press
    {
        KeySym key;
        const char *alarm, *status;
    };
    std::vector<Press> presses = {{XK_Up, "1:00 0", "Alarm is Off"},
                                  {XK_Right, "1:01 0", "Alarm is Off"},
                                  {XK_Up, "2:01 0", "Alarm is Off"}};
    if (!mayBeDue)
        presses.push_back({XK_a, "2:01 0", "Alarm is On"});
    Start();
    for (const Press &p : presses)
    {
        SCOPED_TRACE(XKeysymToString(p.key));
        Lines want = Want(p.alarm, p.status);
        Key(p.key, true);
        bool shown = WaitFor([&] { return Shows(want); }, 20);
        usleep(150000);
        Key(p.key, false);
        int n = 0;
        EXPECT_TRUE(shown) << "alarm line:" << Diff(GrabScreen(display, kAlarmBox), want.alarm, &n)
                           << "\nstatus line:"
                           << Diff(GrabScreen(display, kStatusBox), want.status, &n);
        if (!shown)
            break;
    }
    kill(app->Pid(), SIGTERM);
    EXPECT_EQ(app->Wait(30), 0) << app->Err();
}

} // namespace
