// What one pass of the clock's frame loop costs on a 1920 by 1080 X server,
// against the least any pass can cost there: a bare loop that clears and
// presents a window of the same kind through the same renderer and the same
// present path.
//
//   clock_bench [RUNS]   (default 7)
//
// Each figure is the median over RUNS runs of one run's median pass, in
// microseconds; the runs of the four kinds take turns. The ratios close it,
// pass_vs_floor last.
#include "platform.h"
#include "timing.h"

#include <SDL2/SDL.h>
#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace
{
const size_t kWarmUp = 30;

long long Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The bare loop, run in a process of its own started by RunFloor. It writes
// its record in the scripted platform's form: a "tick" line as each pass
// begins, and the size it drew at.
int FloorLoop(long passes)
{
    FILE *record = fopen(getenv("CLOCK_RECORD"), "w");
    if (record == nullptr)
        return 2;
    // The platform's own start-up default: the plain X11 framebuffer.
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return 3;
    SDL_Window *window = SDL_CreateWindow(NULL, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 0,
                                          0, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (renderer == nullptr)
        return 4;
    for (long k = 0; k < passes; k++)
    {
        fprintf(record, "tick %ld %lld\n", k, Now());
        // The scripted platform's loop test does the same, so the window's
        // size changes reach the renderer alike.
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        SDL_RenderClear(renderer);
        SDL_RenderPresent(renderer);
    }
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer, &w, &h);
    fprintf(record, "size %d %d\n", w, h);
    fclose(record);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

double RunFloor(const XServer &x, long passes)
{
    AppRun run =
        RunApp(Script(), &x, {{"CLOCK_BENCH_FLOOR", std::to_string(passes)}}, ThisProgram());
    Check(run.status == 0, "bare loop failed with status " + std::to_string(run.status));
    std::vector<std::vector<long long>> size = Lines(run, "size");
    Check(size.size() == 1 && size[0][0] == x.Width() && size[0][1] == x.Height(),
          "bare loop drew at another size than the screen's");
    return Median(PassTimes(run, kWarmUp));
}

// Runs the clock through the scripted platform; the last pass is captured,
// to check that the frames were of the screen's size.
double RunClock(const XServer &x, const Script &passes, const Env &env, bool flash)
{
    Script s;
    s.text = "ticks\n" + passes.text;
    if (!flash)
        s.Capture(At(9, 0, 59));
    AppRun run = RunApp(s, &x, env);
    Check(run.status == 0,
          "clock failed with status " + std::to_string(run.status) + ": " + run.Stderr);
    size_t want = flash ? 7 : 1;
    for (size_t i = kWarmUp; i < run.passes.size(); i++)
        Check(run.passes[i].presents.size() == want && run.passes[i].texts.size() == 3,
              "pass " + std::to_string(i) + " did not run as expected");
    if (!flash)
    {
        const Present &last = run.presents.back();
        Check(last.sdl.w == x.Width() && last.sdl.h == x.Height() && last.screen.w == x.Width() &&
                  last.screen.h == x.Height(),
              "clock drew at another size than the screen's");
    }
    return Median(PassTimes(run, kWarmUp));
}

void Figure(const char *name, const std::vector<double> &runs)
{
    printf("%s %.1f (runs:", name, Median(runs));
    for (double v : runs)
        printf(" %.1f", v);
    printf(")\n");
}
} // namespace

int main(int argc, char **argv)
{
    if (const char *floor = getenv("CLOCK_BENCH_FLOOR"))
        return FloorLoop(atol(floor));
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    if (runs < 1)
    {
        fprintf(stderr, "usage: clock_bench [RUNS]\n");
        return 2;
    }
    try
    {
        XServer &x = XServer::Full();
        const long n = 400;
        // Three lines, alarm off.
        Script ordinary = Script().Pass(At(9, 0, 0), 0, n);
        // A arms the alarm at 0:00 during its own minute: every pass flashes.
        Script flashing = Script().Pass(At(0, 0, 0), KEY_A).Pass(At(0, 0, 1), 0, n / 3);
        // An environment setting wins over the platform's default.
        Env glPath = {{"SDL_FRAMEBUFFER_ACCELERATION", "1"}};

        std::vector<double> floor, pass, flash, defaultPass;
        for (int r = 0; r < runs; r++)
        {
            floor.push_back(RunFloor(x, n));
            pass.push_back(RunClock(x, ordinary, {}, false));
            flash.push_back(RunClock(x, flashing, {}, true));
            defaultPass.push_back(RunClock(x, ordinary, glPath, false));
        }
        Figure("floor_us", floor);
        Figure("pass_us", pass);
        Figure("flash_us", flash);
        Figure("default_pass_us", defaultPass);
        printf("pass_vs_default %.2f\n", Median(pass) / Median(defaultPass));
        printf("flash_vs_floor %.2f\n", Median(flash) / Median(floor));
        printf("pass_vs_floor %.2f\n", Median(pass) / Median(floor));
    }
    catch (const std::exception &e)
    {
        fprintf(stderr, "clock_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
