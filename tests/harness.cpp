/*
 * Implements the test harness: Xvfb servers (optionally under openbox) that cannot outlive the
 * test process, runs of the clock app driven by a script file, and helpers for frames, processes
 * and keys. RunApp writes the script into a fresh temporary folder and starts the app with
 * CLOCK_SCRIPT and CLOCK_RECORD pointing there. It waits for the app to end, then parses the
 * record into passes and presents, loading each captured frame from its side file. Every child
 * process goes through ForkTiedToParent, so the kernel ends it with the test program. The only
 * state kept across calls is the function-local static servers and the reference font.
 */
#include "harness.h"
#include "xgrab.h"

#include <SDL2/SDL_ttf.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

std::ostream &operator<<(std::ostream &os, const Rgb &c)
{
    // The channels are cast to int so that uint8_t values print as numbers rather than characters.
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

namespace
{
std::string TempDir()
{
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700; the filled-in
    // array is copied into the returned string.
    char path[] = "/tmp/clocktest.XXXXXX";
    if (mkdtemp(path) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return path;
}

// Forks a child that the kernel ends (SIGTERM) when this process ends, in
// whatever way it ends, so that no server or app outlives its test program.
int ForkTiedToParent()
{
    // The parent's pid is read before fork so the child can compare it after prctl. If the parent
    // died in between, the child has been reparented and would never get the signal, so it exits
    // instead.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) // the parent ended before the request was in place
            _exit(1);
    }
    return pid;
}

// Starts argv[0] (looked up in PATH) with env applied (an empty value
// unsets), its output going to the given files (no file: /dev/null; no
// error file: with the output) and, when cwd is given, in that folder.
int Spawn(const std::vector<std::string> &argv, const Env &env, const std::string &outPath = "",
          const std::string &errPath = "", const std::string &cwd = "")
{
    int pid = ForkTiedToParent();
    if (pid == 0)
    {
        // The environment is changed only in the child, so the test program's own environment
        // stays as it was.
        for (const auto &kv : env)
        {
            if (kv.second.empty())
                unsetenv(kv.first.c_str());
            else
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        const char *out = outPath.empty() ? "/dev/null" : outPath.c_str();
        dup2(open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        // With no error path, stderr is made a copy of the stdout just set up, so both streams
        // land in one file.
        if (errPath.empty())
            dup2(1, 2);
        else
            dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // Exit codes 126 (chdir failed) and 127 (exec failed) let the parent tell a start-up
        // failure from the program's own status.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

Image LoadRaw(const std::string &path, int w, int h)
{
    Image img;
    std::string data = ReadFile(path);
    // A size mismatch returns an empty image (0 by 0, no pixels). For example, 1920 by 1080 needs
    // exactly 6,220,800 bytes, so a half-written frame yields an empty image.
    if (data.size() != size_t(w) * h * 3)
        return img;
    img.w = w;
    img.h = h;
    img.px.assign(data.begin(), data.end());
    return img;
}

// A window mapped while openbox is still starting up can stay unmapped, and
// SDL waits for its windows to be mapped; so the server is ready only once
// the window manager has mapped a window of our own.
bool WindowManagerMaps(Display *d)
{
    // Up to 15 fresh windows, each polled 400 times at 5 ms (about 2 s), so about 30 s in all
    // before giving up.
    for (int attempt = 0; attempt < 15; attempt++)
    {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
        XMapWindow(d, w);
        XSync(d, False);
        bool mapped = false;
        for (int i = 0; i < 400 && !mapped; i++)
        {
            XWindowAttributes a;
            mapped = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
            if (!mapped)
                usleep(5000);
        }
        XDestroyWindow(d, w);
        XSync(d, False);
        if (mapped)
            return true;
    }
    return false;
}
} // namespace

bool WindowManagerRunning(Display *d)
{
    // With only_if_exists set, the atom is None when no client has interned it yet, meaning no
    // window manager has announced itself.
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char *data = nullptr;
    // Reads one item of type WINDOW from the root; the check passes only if exactly one came back.
    bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                 &format, &n, &left, &data) == Success &&
              n == 1;
    if (data)
        XFree(data);
    return ok;
}

XServer::XServer(int w, int h, bool windowManager) : w_(w), h_(h)
{
    // Xvfb's -displayfd makes it choose a free display number and write it to this pipe.
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    xvfb_ = ForkTiedToParent();
    if (xvfb_ == 0)
    {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", (char *)nullptr);
        _exit(127);
    }
    // Once only Xvfb holds the write end, a server that dies without writing makes read return
    // EOF, leaving number empty.
    close(fds[1]);
    // Xvfb writes the number and its newline apart; closing the pipe before
    // the newline has come makes that second write fail and Xvfb exit.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not start");
    // For example, Xvfb writing "12\n" gives the display name ":12".
    name_ = ":" + number;
    if (!windowManager)
        return;
    wm_ = Spawn({"openbox", "--sm-disable"}, {{"DISPLAY", name_}});
    Display *d = XOpenDisplay(name_.c_str());
    if (d == nullptr)
        throw std::runtime_error("cannot open " + name_);
    // Polls for up to 200 times 50 ms (10 s); the loop can end by timeout, hence the check is
    // repeated below.
    for (int i = 0; i < 200 && !WindowManagerRunning(d); i++)
        usleep(50000);
    bool ok = WindowManagerRunning(d) && WindowManagerMaps(d);
    XCloseDisplay(d);
    if (!ok)
        throw std::runtime_error("openbox did not start on " + name_);
}

XServer::~XServer()
{
    // The window manager is stopped and reaped before its server; a pid of -1 (no window manager
    // requested) is skipped.
    for (int pid : {wm_, xvfb_})
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
}

XServer &XServer::Full()
{
    // Function-local static: built on first use, shared by every test, destroyed at program exit.
    static XServer x(1920, 1080);
    return x;
}

XServer &XServer::Small()
{
    static XServer x(1280, 720);
    return x;
}

Script &Script::Pass(long long time, uint64_t held, int count, bool capture)
{
    char line[128];
    // For example, Pass(At(9,0,0), 0x5, 3) appends "pass 1797325200 5 x3\n"; held is written in
    // hex without a prefix.
    snprintf(line, sizeof line, "pass %lld %llx x%d%s\n", time, (unsigned long long)held, count,
             capture ? " capture" : "");
    text += line;
    return *this;
}

Script &Script::Exit(long loopTest)
{
    text += "exit " + std::to_string(loopTest) + "\n";
    return *this;
}

long long At(int hour, int minute, int second)
{
    // 2026-12-15 00:00:00 UTC
    return 1797292800LL + hour * 3600 + minute * 60 + second;
}

std::string ScriptedApp()
{
    return CLOCK_SCRIPTED_APP;
}

std::string DesktopApp()
{
    return CLOCK_DESKTOP_APP;
}

std::string FontPath()
{
    return CLOCK_FONT;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string ThisProgram()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

bool WaitFor(const std::function<bool()> &cond, double seconds)
{
    // Only sleep time is counted, so a slow cond stretches the real wait. The final check after
    // the loop means a zero or negative limit still tests once.
    for (double waited = 0; waited < seconds; waited += 0.005)
    {
        if (cond())
            return true;
        usleep(5000);
    }
    return cond();
}

std::vector<std::string> AppRun::Calls() const
{
    std::vector<std::string> calls;
    for (const auto &line : log)
        if (line.rfind("call ", 0) == 0)
            calls.push_back(line.substr(5));
    return calls;
}

int AppRun::Count(const std::string &prefix) const
{
    int n = 0;
    for (const auto &line : log)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

AppRun RunApp(const Script &script, const XServer *x, const Env &env, const std::string &app,
              int timeoutSeconds)
{
    std::string dir = TempDir();
    std::string scriptPath = dir + "/script", recordPath = dir + "/record";
    std::ofstream(scriptPath) << script.text;
    // An empty DISPLAY (no server) makes Spawn unset the variable; entries in env override these
    // defaults.
    Env all = {{"DISPLAY", x ? x->Name() : ""},
               {"TZ", "UTC0"},
               {"CLOCK_SCRIPT", scriptPath},
               {"CLOCK_RECORD", recordPath}};
    for (const auto &kv : env)
        all[kv.first] = kv.second;
    // No error path is given, so the app's stdout and stderr both go to the stderr file.
    int pid = Spawn({app}, all, dir + "/stderr");
    AppRun run;
    int status = 0;
    for (int waited = 0;; waited++)
    {
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        // Polls every 10 ms, so timeoutSeconds*100 polls approximate the timeout before the app is
        // killed.
        if (waited > timeoutSeconds * 100)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    // A death by signal (including the kill above) is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Stderr = ReadFile(dir + "/stderr");
    std::istringstream lines(ReadFile(recordPath));
    std::string line;
    while (std::getline(lines, line))
    {
        run.log.push_back(line);
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // A scan line opens a new pass; render and keysdown lines seen before any scan are
        // dropped.
        if (kind == "scan")
            run.passes.emplace_back();
        else if (kind == "render" && !run.passes.empty())
            run.passes.back().texts.push_back(line.substr(line.find('|') + 1));
        else if (kind == "keysdown" && !run.passes.empty())
        {
            std::string id, bits;
            in >> id >> bits;
            // The third token is the key mask in hex; for example, "1f" becomes 0x1f.
            run.passes.back().down = std::stoull(bits, nullptr, 16);
        }
        else if (kind == "present")
        {
            Present p;
            std::string handle;
            in >> p.seq >> p.pass >> handle;
            // Any handle other than "ok" (such as "null") marks a present made without a renderer.
            p.renderer = handle == "ok";
            run.presents.push_back(p);
            if (!run.passes.empty())
                run.passes.back().presents.push_back(p.seq);
        }
        else if (kind == "frame")
        {
            std::string which;
            long seq;
            int w, h;
            in >> which >> seq >> w >> h;
            // The frame's pixels sit in a side file named after the record, its sequence number
            // and its kind. Kind "x" is the server's screen; any other kind is taken as the
            // renderer's frame.
            std::string path = recordPath + "." + std::to_string(seq) + "." + which;
            for (auto &p : run.presents)
                if (p.seq == seq)
                    (which == "x" ? p.screen : p.sdl) = LoadRaw(path, w, h);
            // The side file is removed even when no present has that sequence number.
            unlink(path.c_str());
        }
    }
    std::filesystem::remove_all(dir); // with any frame a crashed app left half written
    return run;
}

TempFolder::TempFolder() : path_(TempDir())
{
}

TempFolder::~TempFolder()
{
    std::filesystem::remove_all(path_);
}

AppCopy::AppCopy(const std::string &app, const std::map<std::string, std::string> &romfs)
    : folder_(TempDir())
{
    // The copy keeps the app's file name; with no '/', npos+1 wraps to 0 and the whole name is
    // used.
    path_ = folder_ + "/" + app.substr(app.rfind('/') + 1);
    std::ofstream(path_, std::ios::binary) << ReadFile(app);
    chmod(path_.c_str(), 0755);
    for (const auto &file : romfs)
    {
        std::string path = folder_ + "/romfs/" + file.first;
        // Creates every folder between folder_ and the file. For example, "fonts/FSEX300.ttf"
        // creates romfs and then romfs/fonts; mkdir on an existing folder simply fails.
        for (size_t i = folder_.size() + 1; (i = path.find('/', i)) != std::string::npos; i++)
            mkdir(path.substr(0, i).c_str(), 0755);
        std::ofstream(path, std::ios::binary) << file.second;
    }
}

AppCopy::~AppCopy()
{
    std::filesystem::remove_all(folder_);
}

std::string FontBytes()
{
    return ReadFile(FontPath());
}

Image Reference(int w, int h, Rgb bg, const std::vector<std::pair<std::string, SDL_Rect>> &lines)
{
    if (!TTF_WasInit())
        TTF_Init();
    // The font is opened once, at size 30, on the first call and kept for the whole program.
    static TTF_Font *font = TTF_OpenFont(FontPath().c_str(), 30);
    SDL_Surface *target = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGB888);
    SDL_Renderer *r = SDL_CreateSoftwareRenderer(target);
    SDL_SetRenderDrawColor(r, bg.r, bg.g, bg.b, 255);
    SDL_RenderClear(r);
    for (const auto &line : lines)
    {
        // Solid (unsmoothed) rendering in cyan, the colour kCyan names, stretched into each line's
        // box by RenderCopy.
        SDL_Surface *s = TTF_RenderText_Solid(font, line.first.c_str(), {0, 255, 255, 0});
        SDL_Texture *t = SDL_CreateTextureFromSurface(r, s);
        SDL_FreeSurface(s);
        SDL_RenderCopy(r, t, nullptr, &line.second);
        SDL_DestroyTexture(t);
    }
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(size_t(w) * h * 3);
    // Reads back as packed RGB24 with a row pitch of w*3, the layout Image::At expects.
    SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGB24, img.px.data(), w * 3);
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(target);
    return img;
}

std::string Diff(const Image &a, const Image &b, int *count)
{
    std::ostringstream os;
    int n = 0;
    if (a.w != b.w || a.h != b.h)
    {
        os << "sizes differ: " << a.w << "x" << a.h << " and " << b.w << "x" << b.h;
        // A count of -1 marks mismatched sizes, unlike a count of 0 for equal images.
        n = -1;
    }
    else
        for (int y = 0; y < a.h; y++)
            for (int x = 0; x < a.w; x++)
                if (a.At(x, y) != b.At(x, y) && n++ < 5)
                    os << " (" << x << "," << y << "): " << a.At(x, y) << " vs " << b.At(x, y);
    if (count)
        *count = n;
    return os.str();
}

Image Crop(const Image &img, const SDL_Rect &box)
{
    Image part;
    part.w = box.w;
    part.h = box.h;
    // Copies the box row by row; the box must lie inside the image, as no bounds are checked.
    for (int y = box.y; y < box.y + box.h; y++)
        part.px.insert(part.px.end(), img.px.begin() + (size_t(y) * img.w + box.x) * 3,
                       img.px.begin() + (size_t(y) * img.w + box.x + box.w) * 3);
    return part;
}

bool PresentsThroughOpenGL(int pid)
{
    // Looks for a mapped file whose name contains "_dri.so" in the process's memory map.
    std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
    return maps.find("_dri.so") != std::string::npos;
}

bool Solid(const Image &img, Rgb c)
{
    // An empty image (such as a refused grab or a missing capture) never counts as solid.
    if (img.Empty())
        return false;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++)
            if (img.At(x, y) != c)
                return false;
    return true;
}

Launch::Launch(const std::vector<std::string> &argv, const XServer *x, const Env &env,
               const std::string &cwd)
    : dir_(TempDir())
{
    Env all = {{"DISPLAY", x ? x->Name() : ""}, {"TZ", "UTC0"}};
    for (const auto &kv : env)
        all[kv.first] = kv.second;
    // Unlike RunApp, stdout and stderr are kept in separate files, read by Out and Err.
    pid_ = Spawn(argv, all, dir_ + "/stdout", dir_ + "/stderr", cwd);
}

Launch::~Launch()
{
    if (Running())
    {
        kill(pid_, SIGKILL);
        Wait();
    }
    std::filesystem::remove_all(dir_);
}

bool Launch::Running()
{
    // Once the process has been reaped, the cached status is used and waitpid is not called again
    // for that pid.
    if (ended_ || pid_ <= 0)
        return false;
    int status = 0;
    // waitpid returns 0 while the child still runs, so anything other than the pid counts as
    // running.
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int Launch::Wait(int timeoutSeconds)
{
    // Running() both polls and reaps, filling status_ when the child ends; the polls are 10 ms
    // apart.
    for (int waited = 0; Running(); waited++)
    {
        if (waited > timeoutSeconds * 100)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            ended_ = true;
            status_ = -1;
            break;
        }
        usleep(10000);
    }
    return status_;
}

int Launch::Stop(int sig, int timeoutSeconds)
{
    if (Running())
        kill(pid_, sig);
    // Also waits when the process had already ended, returning its stored status.
    return Wait(timeoutSeconds);
}

std::string Launch::Out() const
{
    return ReadFile(dir_ + "/stdout");
}

std::string Launch::Err() const
{
    return ReadFile(dir_ + "/stderr");
}

Image GrabScreen(Display *display, const SDL_Rect &box)
{
    Image img;
    img.px = GrabRgb(display, box.x, box.y, box.w, box.h);
    // An empty grab leaves w and h at 0, so Empty() reports the refusal.
    if (!img.px.empty())
    {
        img.w = box.w;
        img.h = box.h;
    }
    return img;
}

void Tap(Display *display, unsigned long keysym)
{
    KeyCode code = XKeysymToKeycode(display, keysym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    // The press and release go through XTest with no delay between them; XSync makes sure the
    // server has them before returning.
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}
