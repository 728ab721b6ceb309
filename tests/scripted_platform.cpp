// A scripted stand-in for the console's system library, for driving the real
// clock in tests. It is linked with --wrap for the library calls it records.
//
// CLOCK_SCRIPT names a script of lines:
//   pass TIME HELD [xCOUNT] [capture]  one pass (or COUNT alike): the clock
//                                      reads TIME (seconds since 1970, -1 for
//                                      a failed reading) and HELD (hex) are
//                                      the buttons held at its scan
//   exit N                             the loop test numbered N (0 is the one
//                                      before the first pass) asks to exit
//   rss N                              record resident memory every N passes
//   ticks                              record when each scan begins
// When the passes run out, the next loop test asks to exit.
// A scan with ticks on writes "tick K NS" (NS: the monotonic clock in
// nanoseconds) before its own "scan" line.
//
// CLOCK_RECORD names the record file; each line is one event. For a pass
// marked capture, every present also writes the frame as SDL read it back
// (RECORD.SEQ.sdl) and the X server's whole screen after it (RECORD.SEQ.x),
// both as raw RGB. Every present, and the destroying of the renderer, first
// writes "alive S T": how many of the surfaces that text rendering gave and
// of the textures made from surfaces the app has not yet released.
#include "platform.h"
#include "xgrab.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <SDL2/SDL_syswm.h>
#include <SDL2/SDL_ttf.h>
#include <stdarg.h>
#include <stdio.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
struct Pass
{
    long long time;
    u64 held;
    bool capture;
};

std::vector<Pass> passes;
long exitAt = -1;
long rssEvery = 0;
bool ticks = false;
long loopTests = 0;
long scans = 0; // passes begun
u64 heldNow = 0;
u64 heldBefore = 0;
long presents = 0;
FILE *record = nullptr;
std::string recordPath;
std::set<const void *> surfaces; // rendered text lines not yet freed
std::set<const void *> textures; // textures not yet destroyed

void Record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char *format, ...)
{
    if (record == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(record, format, args);
    va_end(args);
    fputc('\n', record);
    fflush(record);
}

void RecordAlive()
{
    Record("alive %zu %zu", surfaces.size(), textures.size());
}

const char *Handle(const void *p)
{
    return p ? "ok" : "null";
}

void LoadScript(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr)
    {
        fprintf(stderr, "scripted platform: cannot read %s\n", path);
        exit(2);
    }
    char line[256];
    while (fgets(line, sizeof line, f))
    {
        char word[16] = "";
        if (sscanf(line, "%15s", word) != 1 || word[0] == '#')
            continue;
        if (strcmp(word, "exit") == 0)
            sscanf(line, "%*s %ld", &exitAt);
        else if (strcmp(word, "rss") == 0)
            sscanf(line, "%*s %ld", &rssEvery);
        else if (strcmp(word, "ticks") == 0)
            ticks = true;
        else if (strcmp(word, "pass") == 0)
        {
            Pass p = {0, 0, strstr(line, "capture") != nullptr};
            unsigned long long held = 0;
            if (sscanf(line, "%*s %lld %llx", &p.time, &held) != 2)
            {
                fprintf(stderr, "scripted platform: bad line: %s", line);
                exit(2);
            }
            p.held = held;
            long count = 1;
            if (const char *x = strstr(line, " x"))
                count = atol(x + 2);
            passes.insert(passes.end(), count, p);
        }
        else
        {
            fprintf(stderr, "scripted platform: bad line: %s", line);
            exit(2);
        }
    }
    fclose(f);
}

// The platform's own start-up, before main.
struct StartUp
{
    StartUp()
    {
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
        if (const char *path = getenv("CLOCK_SCRIPT"))
            LoadScript(path);
        if (const char *path = getenv("CLOCK_RECORD"))
        {
            recordPath = path;
            record = fopen(path, "w");
        }
    }
} startUp;

const Pass *CurrentPass()
{
    return scans > 0 ? &passes[scans - 1] : nullptr;
}

long ResidentKiB()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr)
    {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void WriteRaw(const std::string &path, const std::vector<unsigned char> &rgb)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(rgb.data(), 1, rgb.size(), f);
    fclose(f);
}

// The frame as the renderer holds it, just before it is presented.
void CaptureRenderer(SDL_Renderer *renderer, long seq)
{
    int w = 0, h = 0;
    if (SDL_GetRendererOutputSize(renderer, &w, &h) != 0)
        return;
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    if (SDL_RenderReadPixels(renderer, NULL, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0)
        return;
    WriteRaw(recordPath + "." + std::to_string(seq) + ".sdl", rgb);
    Record("frame sdl %ld %d %d", seq, w, h);
}

// The X server's whole screen, read on the window's own connection once
// everything the present sent has been handled.
void CaptureScreen(SDL_Renderer *renderer, long seq)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    SDL_Window *window = SDL_RenderGetWindow(renderer);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return;
    Display *display = info.info.x11.display;
    XSync(display, False);
    int screen = DefaultScreen(display);
    int w = DisplayWidth(display, screen), h = DisplayHeight(display, screen);
    std::vector<unsigned char> rgb = GrabRgb(display, 0, 0, w, h);
    if (rgb.empty())
        return;
    WriteRaw(recordPath + "." + std::to_string(seq) + ".x", rgb);
    Record("frame x %ld %d %d", seq, w, h);
}
} // namespace

bool appletMainLoop(void)
{
    // Let SDL see its window events (size changes reach the renderer this way).
    if (SDL_WasInit(SDL_INIT_EVENTS))
    {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    bool go = loopTests != exitAt && scans < long(passes.size());
    Record("loop %ld %d", loopTests, go ? 1 : 0);
    loopTests++;
    return go;
}

void hidScanInput(void)
{
    if (ticks)
    {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        Record("tick %ld %lld", scans, now.tv_sec * 1000000000LL + now.tv_nsec);
    }
    heldBefore = heldNow;
    heldNow = scans < long(passes.size()) ? passes[scans].held : 0;
    scans++;
    Record("scan %ld 0x%llx", scans - 1, (unsigned long long)heldNow);
    if (rssEvery > 0 && (scans - 1) % rssEvery == 0)
        Record("rss %ld %ld", scans - 1, ResidentKiB());
}

u64 hidKeysDown(HidControllerID id)
{
    u64 down = id == CONTROLLER_P1_AUTO ? heldNow & ~heldBefore : 0;
    Record("keysdown %d 0x%llx", int(id), (unsigned long long)down);
    return down;
}

extern "C"
{
    time_t __real_time(time_t *);
    time_t __wrap_time(time_t *t)
    {
        const Pass *p = CurrentPass();
        time_t now = p ? time_t(p->time) : __real_time(nullptr);
        if (t != nullptr)
            *t = now;
        return now;
    }

    Result __real_romfsInit(void);
    Result __wrap_romfsInit(void)
    {
        Result r = __real_romfsInit();
        Record("call romfsInit -> %u", r);
        return r;
    }

    int __real_SDL_Init(Uint32);
    int __wrap_SDL_Init(Uint32 flags)
    {
        int r = __real_SDL_Init(flags);
        Record("call SDL_Init 0x%x -> %d", flags, r);
        return r;
    }

    int __real_IMG_Init(int);
    int __wrap_IMG_Init(int flags)
    {
        int r = __real_IMG_Init(flags);
        Record("call IMG_Init 0x%x -> 0x%x", flags, r);
        return r;
    }

    SDL_Window *__real_SDL_CreateWindow(const char *, int, int, int, int, Uint32);
    SDL_Window *__wrap_SDL_CreateWindow(const char *title, int x, int y, int w, int h, Uint32 flags)
    {
        SDL_Window *r = __real_SDL_CreateWindow(title, x, y, w, h, flags);
        Record("call SDL_CreateWindow %s 0x%x 0x%x %d %d 0x%x -> %s", title ? title : "(null)", x,
               y, w, h, flags, Handle(r));
        return r;
    }

    SDL_Renderer *__real_SDL_CreateRenderer(SDL_Window *, int, Uint32);
    SDL_Renderer *__wrap_SDL_CreateRenderer(SDL_Window *window, int index, Uint32 flags)
    {
        SDL_Renderer *r = __real_SDL_CreateRenderer(window, index, flags);
        SDL_RendererInfo info;
        const char *name = r && SDL_GetRendererInfo(r, &info) == 0 ? info.name : "-";
        Record("call SDL_CreateRenderer %s %d 0x%x -> %s %s", Handle(window), index, flags,
               Handle(r), name);
        return r;
    }

    int __real_TTF_Init(void);
    int __wrap_TTF_Init(void)
    {
        int r = __real_TTF_Init();
        Record("call TTF_Init -> %d", r);
        return r;
    }

    TTF_Font *__real_TTF_OpenFont(const char *, int);
    TTF_Font *__wrap_TTF_OpenFont(const char *file, int ptsize)
    {
        TTF_Font *r = __real_TTF_OpenFont(file, ptsize);
        Record("call TTF_OpenFont %s %d -> %s", file, ptsize, Handle(r));
        return r;
    }

    SDL_Surface *__real_TTF_RenderText_Solid(TTF_Font *, const char *, SDL_Color);
    SDL_Surface *__wrap_TTF_RenderText_Solid(TTF_Font *font, const char *text, SDL_Color fg)
    {
        SDL_Surface *r = __real_TTF_RenderText_Solid(font, text, fg);
        Record("render %s %u %u %u %u %s|%s", Handle(font), fg.r, fg.g, fg.b, fg.a, Handle(r),
               text);
        if (r != nullptr)
            surfaces.insert(r);
        return r;
    }

    void __real_SDL_FreeSurface(SDL_Surface *);
    void __wrap_SDL_FreeSurface(SDL_Surface *surface)
    {
        surfaces.erase(surface);
        __real_SDL_FreeSurface(surface);
    }

    SDL_Texture *__real_SDL_CreateTextureFromSurface(SDL_Renderer *, SDL_Surface *);
    SDL_Texture *__wrap_SDL_CreateTextureFromSurface(SDL_Renderer *renderer, SDL_Surface *surface)
    {
        SDL_Texture *r = __real_SDL_CreateTextureFromSurface(renderer, surface);
        Record("texture %s", Handle(r));
        if (r != nullptr)
            textures.insert(r);
        return r;
    }

    void __real_SDL_DestroyTexture(SDL_Texture *);
    void __wrap_SDL_DestroyTexture(SDL_Texture *texture)
    {
        textures.erase(texture);
        __real_SDL_DestroyTexture(texture);
    }

    int __real_SDL_RenderClear(SDL_Renderer *);
    int __wrap_SDL_RenderClear(SDL_Renderer *renderer)
    {
        Record("clear %s", Handle(renderer));
        return __real_SDL_RenderClear(renderer);
    }

    void __real_SDL_RenderPresent(SDL_Renderer *);
    void __wrap_SDL_RenderPresent(SDL_Renderer *renderer)
    {
        long seq = presents++;
        const Pass *p = CurrentPass();
        RecordAlive();
        Record("present %ld %ld %s", seq, scans - 1, Handle(renderer));
        bool capture = p != nullptr && p->capture && renderer != nullptr;
        if (capture)
            CaptureRenderer(renderer, seq);
        __real_SDL_RenderPresent(renderer);
        if (capture)
            CaptureScreen(renderer, seq);
    }

    void __real_SDL_DestroyRenderer(SDL_Renderer *);
    void __wrap_SDL_DestroyRenderer(SDL_Renderer *renderer)
    {
        RecordAlive();
        Record("call SDL_DestroyRenderer %s", Handle(renderer));
        __real_SDL_DestroyRenderer(renderer);
    }

    void __real_SDL_DestroyWindow(SDL_Window *);
    void __wrap_SDL_DestroyWindow(SDL_Window *window)
    {
        Record("call SDL_DestroyWindow %s", Handle(window));
        __real_SDL_DestroyWindow(window);
    }

    void __real_TTF_Quit(void);
    void __wrap_TTF_Quit(void)
    {
        Record("call TTF_Quit");
        __real_TTF_Quit();
    }

    void __real_IMG_Quit(void);
    void __wrap_IMG_Quit(void)
    {
        Record("call IMG_Quit");
        __real_IMG_Quit();
    }

    void __real_SDL_Quit(void);
    void __wrap_SDL_Quit(void)
    {
        Record("call SDL_Quit");
        __real_SDL_Quit();
    }
}
