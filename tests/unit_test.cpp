// The clock's drawing functions called on their own, drawing into an
// offscreen surface through SDL's software renderer.
#include "harness.h"

#include <SDL2/SDL_ttf.h>
#include <gtest/gtest.h>

void DrawTextLine(SDL_Renderer *renderer, TTF_Font *font, const char *text, SDL_Rect box);
void Strobe(int w, int h, SDL_Window *window, SDL_Renderer *renderer);

namespace
{
class Offscreen : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(TTF_Init(), 0);
        font = TTF_OpenFont(FontPath().c_str(), 30);
        ASSERT_NE(font, nullptr);
        target = SDL_CreateRGBSurfaceWithFormat(0, 1920, 1080, 32, SDL_PIXELFORMAT_RGB888);
        renderer = SDL_CreateSoftwareRenderer(target);
        ASSERT_NE(renderer, nullptr);
        SDL_SetRenderDrawColor(renderer, 10, 20, 30, 255);
        SDL_RenderClear(renderer);
    }
    void TearDown() override
    {
        SDL_DestroyRenderer(renderer);
        SDL_FreeSurface(target);
        TTF_CloseFont(font);
        TTF_Quit();
    }
    Image Read()
    {
        Image img;
        img.w = target->w;
        img.h = target->h;
        img.px.resize(size_t(img.w) * img.h * 3);
        SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, img.px.data(), img.w * 3);
        return img;
    }
    TTF_Font *font = nullptr;
    SDL_Surface *target = nullptr;
    SDL_Renderer *renderer = nullptr;
};

const SDL_Rect kBox = {640, 660, 230, 103};

// A text that renders to nothing leaves its box as it was; the same call
// with a real text does draw, and neither changes the draw colour.
TEST_F(Offscreen, EmptyTextDrawsNothing)
{
    Image before = Read();
    DrawTextLine(renderer, font, "", kBox);
    EXPECT_EQ(Diff(Read(), before), "");
    DrawTextLine(renderer, nullptr, "Alarm is On", kBox);
    EXPECT_EQ(Diff(Read(), before), "") << "no font, no line";
    DrawTextLine(renderer, font, "Alarm is On", kBox);
    int changed = 0;
    Diff(Read(), before, &changed);
    EXPECT_GT(changed, 0);
    Uint8 r, g, b, a;
    SDL_GetRenderDrawColor(renderer, &r, &g, &b, &a);
    EXPECT_EQ(Rgb({r, g, b}), Rgb({10, 20, 30}));
    EXPECT_EQ(a, 255);
}

// Where the window cannot be measured the flash fills the size it was
// given from the top left corner; the rest shows the last clear, in the
// colour of the screen before navy.
TEST_F(Offscreen, StrobeWithoutAWindowFillsTheSizeItWasGiven)
{
    Strobe(1280, 720, nullptr, renderer);
    Image img = Read();
    const Rgb white = {255, 255, 255};
    int wrong = 0;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++)
            wrong += img.At(x, y) != (x < 1280 && y < 720 ? kNavy : white);
    EXPECT_EQ(wrong, 0);
    Uint8 r, g, b, a;
    SDL_GetRenderDrawColor(renderer, &r, &g, &b, &a);
    EXPECT_EQ(Rgb({r, g, b}), kNavy);
    EXPECT_EQ(a, 255);
}

} // namespace
