// The window player: an SDL2 event loop around timed fills, scaled to the window.
#include "window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <SDL.h>

#include "png_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames shown before the screenshot is taken, so that it shows playback under way.
constexpr int kFramesBeforeScreenshot = 5;
constexpr int64_t kSeekStep = 1000000;

struct WindowCloser {
    void operator()(SDL_Window *w) const { SDL_DestroyWindow(w); }
};
struct RendererCloser {
    void operator()(SDL_Renderer *r) const { SDL_DestroyRenderer(r); }
};
struct TextureCloser {
    void operator()(SDL_Texture *t) const { SDL_DestroyTexture(t); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowCloser>;
using RendererPtr = std::unique_ptr<SDL_Renderer, RendererCloser>;
using TexturePtr = std::unique_ptr<SDL_Texture, TextureCloser>;

int fail(const std::string &message) {
    std::fprintf(stderr, "morvel-play: %s\n", message.c_str());
    return 1;
}

// The first window size: the requested one, else the clip's, doubled while it is small.
void initial_size(const Clip &clip, const Options &opts, int &w, int &h) {
    if (opts.width > 0) {
        w = opts.width;
        h = opts.height;
        return;
    }
    w = clip.info().width;
    h = clip.info().height;
    while (w < 480 && h < 360) {
        w *= 2;
        h *= 2;
    }
}

// Reads the renderer's current picture (what the window shows) and writes it as PNG.
bool save_screenshot(SDL_Renderer *renderer, const std::string &path, std::string &error) {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer, &w, &h);
    Picture shot(w, h);
    // ARGB8888 is B, G, R, A in memory on a little-endian machine, as BGRA pictures are.
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, shot.bgra.data(),
                             shot.stride()) != 0) {
        error = std::string("cannot read the window's pixels: ") + SDL_GetError();
        return false;
    }
    return write_png(path, shot, true, error);
}

} // namespace

WindowSystem::WindowSystem() {
    // Left to itself, SDL falls back to its offscreen driver when no display answers, and the
    // player would then run for minutes in a window nobody sees. So, unless SDL_VIDEODRIVER
    // names a driver, only the window systems whose display is named in the environment are tried.
    const char *asked = std::getenv("SDL_VIDEODRIVER");
    if (!asked || !*asked) {
        const char *x11 = std::getenv("DISPLAY");
        const char *wayland = std::getenv("WAYLAND_DISPLAY");
        const bool have_x11 = x11 && *x11, have_wayland = wayland && *wayland;
        if (!have_x11 && !have_wayland) {
            error_ = "cannot open a window: there is no display (neither DISPLAY nor "
                     "WAYLAND_DISPLAY is set); "
                     "play with --headless";
            return;
        }
        SDL_SetHint(SDL_HINT_VIDEODRIVER, have_x11 && have_wayland ? "x11,wayland"
                                          : have_x11               ? "x11"
                                                                   : "wayland");
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        error_ = std::string("cannot open a window: ") + SDL_GetError() + "; play with --headless";
        return;
    }
    started_ = true;
}

WindowSystem::~WindowSystem() {
    if (started_)
        SDL_Quit();
}

int play_window(Clip &clip, const std::string &name, const Options &opts) {
    int win_w, win_h;
    initial_size(clip, opts, win_w, win_h);
    const std::string title = "morvel-play: " + name;
    WindowPtr window(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                      SDL_WINDOWPOS_UNDEFINED, win_w, win_h, SDL_WINDOW_RESIZABLE));
    if (!window)
        return fail(std::string("cannot open a window: ") + SDL_GetError());
    // The pictures come scaled already, so a software renderer only copies them; without the hint
    // SDL would still back the window with a GL driver.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    RendererPtr renderer(SDL_CreateRenderer(window.get(), -1, SDL_RENDERER_SOFTWARE));
    if (!renderer)
        return fail(std::string("cannot draw in the window: ") + SDL_GetError());

    TexturePtr texture;
    Picture pic, shown;
    int64_t position = 0; // clip time at the moment anchor was taken
    Clock::time_point anchor = Clock::now();
    const Clock::time_point started = anchor;
    bool paused = false;
    bool need_picture = true;
    int64_t shown_time = -1;
    int frames_shown = 0;
    bool screenshot_pending = !opts.screenshot_file.empty();

    auto now_position = [&] {
        if (paused)
            return position;
        return position +
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - anchor).count();
    };
    // Key actions are reported on stdout once the picture they lead to is shown.
    bool report_seek = false;
    auto seek_to = [&](int64_t target) {
        const int64_t loop = clip.loop_length();
        target = ((target % loop) + loop) % loop;
        position = target;
        anchor = Clock::now();
        clip.seek(clip.frame_time_at(target));
        need_picture = true;
        report_seek = true;
    };

    for (bool running = true; running;) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT) {
                running = false;
            } else if (event.type == SDL_WINDOWEVENT &&
                       event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                need_picture = true;
            } else if (event.type == SDL_KEYDOWN) {
                switch (event.key.keysym.sym) {
                case SDLK_q:
                case SDLK_ESCAPE:
                    running = false;
                    break;
                case SDLK_SPACE:
                    position = now_position();
                    anchor = Clock::now();
                    paused = !paused;
                    std::printf("%s at %.3f s\n", paused ? "paused" : "playing", position / 1e6);
                    std::fflush(stdout);
                    break;
                case SDLK_LEFT:
                    seek_to(now_position() - kSeekStep);
                    break;
                case SDLK_RIGHT:
                    seek_to(now_position() + kSeekStep);
                    break;
                case SDLK_HOME:
                    seek_to(0);
                    break;
                default:
                    break;
                }
            }
        }
        if (!running)
            break;

        int out_w = 0, out_h = 0;
        SDL_GetRendererOutputSize(renderer.get(), &out_w, &out_h);
        int32_t pic_w, pic_h;
        fit_size(clip.info().width, clip.info().height, out_w, out_h, pic_w, pic_h);
        const int64_t frame_time = clip.frame_time_at(now_position());
        if (need_picture || frame_time != shown_time || pic_w != pic.width || pic_h != pic.height) {
            if (pic_w != pic.width || pic_h != pic.height) {
                pic = Picture(pic_w, pic_h);
                shown = Picture(pic_w, pic_h);
                texture.reset(SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_ARGB8888,
                                                SDL_TEXTUREACCESS_STREAMING, pic_w, pic_h));
                if (!texture)
                    return fail(std::string("cannot draw in the window: ") + SDL_GetError());
            }
            int64_t pts = 0;
            std::string error;
            if (!clip.fill(frame_time, pic, &pts, error))
                return fail(name + ": " + error);
            draw_over_checkerboard(shown, pic, 0, 0);
            SDL_UpdateTexture(texture.get(), nullptr, shown.bgra.data(), shown.stride());
            if (report_seek) {
                std::printf("seek to %.3f s, showing the frame at %.3f s\n", position / 1e6,
                            pts / 1e6);
                std::fflush(stdout);
                report_seek = false;
            }
            shown_time = frame_time;
            need_picture = false;
            ++frames_shown;
        }
        SDL_SetRenderDrawColor(renderer.get(), 0x26, 0x2a, 0x30, 255);
        SDL_RenderClear(renderer.get());
        const SDL_Rect where{(out_w - pic_w) / 2, (out_h - pic_h) / 2, pic_w, pic_h};
        SDL_RenderCopy(renderer.get(), texture.get(), nullptr, &where);
        if (screenshot_pending && frames_shown >= kFramesBeforeScreenshot) {
            std::string error;
            if (!save_screenshot(renderer.get(), opts.screenshot_file, error))
                return fail(error);
            screenshot_pending = false;
        }
        SDL_RenderPresent(renderer.get());

        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        if (opts.quit_after > 0 && elapsed >= opts.quit_after)
            break;
        // Wake for the next frame's moment, or soon enough to answer keys and resizes.
        const int64_t until_next = clip.frame_period() - (now_position() - frame_time);
        SDL_Delay(static_cast<Uint32>(std::clamp<int64_t>(until_next / 1000, 1, 10)));
    }
    if (screenshot_pending)
        return fail("the window closed before " + std::to_string(kFramesBeforeScreenshot) +
                    " frames were shown; no screenshot taken");
    return 0;
}
