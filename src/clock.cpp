// Full-screen alarm clock: the time of day with seconds, the alarm time and
// whether the alarm is on. Up and down set the alarm hour, right and left the
// minute, A arms the alarm, X disarms it and Plus quits. While the armed
// alarm is due, the whole screen flashes through six colours.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <SDL2/SDL_ttf.h>
#include <stdio.h>
#include <time.h>

#include "platform.h"

const int SCREEN_WIDTH = 1280;
const int SCREEN_HEIGHT = 720;

// Renders one line of text and stretches the whole rendering into its box.
void DrawTextLine(SDL_Renderer *renderer, TTF_Font *font, const char *text, SDL_Rect box)
{
    // Without an open font the line is left out: the font library must never
    // be handed a null font.
    if (font == NULL)
        return;
    SDL_Color Aqua = {0, 255, 255, 0};
    SDL_Surface *sLine = TTF_RenderText_Solid(font, text, Aqua);
    SDL_Texture *tLine = SDL_CreateTextureFromSurface(renderer, sLine);
    SDL_FreeSurface(sLine);
    SDL_RenderCopy(renderer, tLine, NULL, &box);
    SDL_DestroyTexture(tLine);
}

// One frame of the alarm flash: the whole window in one colour, presented.
void FillScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer, Uint8 r, Uint8 g, Uint8 b)
{
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawColor(renderer, r, g, b, 255);
    SDL_GetWindowSize(window, &w, &h);
    SDL_Rect f = {0, 0, w, h};
    SDL_RenderFillRect(renderer, &f);
    SDL_RenderPresent(renderer);
}

void CyanScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    FillScreen(w, h, window, renderer, 0, 255, 255);
}

void BlackScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    FillScreen(w, h, window, renderer, 0, 0, 0);
}

void GreenScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    FillScreen(w, h, window, renderer, 0, 255, 0);
}

void GlowScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    FillScreen(w, h, window, renderer, 213, 236, 153);
}

void WhiteScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    FillScreen(w, h, window, renderer, 255, 255, 255);
}

void NavyScreen(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    FillScreen(w, h, window, renderer, 0, 0, 128);
}

// The alarm flash. w and h are the size to fill when the window cannot be
// measured; it leaves the draw colour navy.
void Strobe(int w, int h, SDL_Window *window, SDL_Renderer *renderer)
{
    CyanScreen(w, h, window, renderer);
    BlackScreen(w, h, window, renderer);
    GreenScreen(w, h, window, renderer);
    GlowScreen(w, h, window, renderer);
    WhiteScreen(w, h, window, renderer);
    NavyScreen(w, h, window, renderer);
}

int main(int, char *[])
{
    romfsInit();
    SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK |
             SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS);
    IMG_Init(IMG_INIT_JPG);
    SDL_Window *window = SDL_CreateWindow(NULL, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 0,
                                          0, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    TTF_Init();
    TTF_Font *font = TTF_OpenFont("romfs:/fonts/FSEX300.ttf", 30);

    int alarmhour = 0;
    int alarmminute = 0;
    int alarmampm = 0;
    bool alarmset = false;
    const char *alarmsetonoff = "Off";
    char alarmsettext[100];

    const SDL_Rect Clock_rect = {640, 10, 630, 300};
    const SDL_Rect Alarm_rect = {640, 360, 630, 300};
    const SDL_Rect AlarmSet_rect = {640, 660, 230, 103};

    while (appletMainLoop())
    {
        hidScanInput();
        SDL_RenderClear(renderer);

        // Clock line: the time of day in 12-hour form.
        time_t unixTime = time(NULL);
        struct tm *timeStruct = localtime(&unixTime);
        int hour24 = timeStruct->tm_hour;
        int hours = timeStruct->tm_hour;
        int minutes = timeStruct->tm_min;
        int seconds = timeStruct->tm_sec;
        const char *ampm = "AM";
        if (hours >= 12)
            ampm = "PM";
        if (hours == 0)
            hours = 12;
        if (hours > 12)
            hours -= 12;
        char finaltime[100];
        snprintf(finaltime, 100, "%i:%02d:%02d %s", hours, minutes, seconds, ampm);
        DrawTextLine(renderer, font, finaltime, Clock_rect);

        // Alarm line, as the alarm stood before this pass's buttons.
        char alarmtime[100];
        snprintf(alarmtime, 100, "%i:%02d %i", alarmhour, alarmminute, alarmampm);
        DrawTextLine(renderer, font, alarmtime, Alarm_rect);

        u64 kDown = hidKeysDown(CONTROLLER_P1_AUTO);
        if (kDown & KEY_UP)
        {
            alarmhour++;
            if (alarmhour > 23)
                alarmhour = 0;
        }
        if (kDown & KEY_DOWN)
        {
            alarmhour--;
            if (alarmhour < 0)
                alarmhour = 0;
        }
        if (kDown & KEY_RIGHT)
        {
            alarmminute++;
            if (alarmminute > 59)
                alarmminute = 0;
        }
        if (kDown & KEY_LEFT)
        {
            alarmminute--;
            if (alarmminute < 0)
                alarmminute = 0;
        }
        if (kDown & KEY_A)
        {
            alarmsetonoff = "On";
            alarmset = true;
        }
        if (kDown & KEY_X)
        {
            alarmsetonoff = "Off";
            alarmset = false;
        }

        snprintf(alarmsettext, 100, "Alarm is %s", alarmsetonoff);
        DrawTextLine(renderer, font, alarmsettext, AlarmSet_rect);

        if (alarmset && hour24 == alarmhour && minutes == alarmminute)
            Strobe(SCREEN_WIDTH, SCREEN_HEIGHT, window, renderer);

        if (kDown & KEY_PLUS)
            break;
        SDL_RenderPresent(renderer);
    }

    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    TTF_Quit();
    IMG_Quit();
    SDL_Quit();
    return 0;
}
