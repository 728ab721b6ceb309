// Reads part of an X server's screen as RGB bytes, row after row; empty when
// the server refuses.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <vector>

inline std::vector<uint8_t> GrabRgb(Display *display, int x, int y, int w, int h)
{
    std::vector<uint8_t> rgb;
    XImage *image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap);
    if (image == nullptr)
        return rgb;
    rgb.resize(size_t(w) * h * 3);
    uint8_t *out = rgb.data();
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++)
        {
            unsigned long p = XGetPixel(image, col, row);
            *out++ = uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
            *out++ = uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
            *out++ = uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
        }
    XDestroyImage(image);
    return rgb;
}
