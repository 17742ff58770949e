-- A kiosk in LÖVE: plays a clip in a loop through libMorvel, over a simple scene, the clip's own
-- alpha blended over it. LuaJIT's FFI loads the library by name; no binding is built.
--
--   love examples/love_kiosk [CLIP]                  play (the bundled sample by default)
--   love examples/love_kiosk CLIP --capture DIR --steps 0.52,1.24,left
--                                                    one screenshot per step, then quit
--   love examples/love_kiosk CLIP --measure [--seconds N]
--                                                    play N s (5) and print the per-frame costs
--
-- Keys: space pauses, left and right seek one second, Home goes to the start, q or Escape quits.
local ffi = require("ffi")
local utf8 = require("utf8")

ffi.cdef([[
typedef struct DecoderContext DecoderContext;
typedef struct ClipInfo {
    int64_t duration;
    int32_t width;
    int32_t height;
    int32_t frame_rate_num;
} ClipInfo;
DecoderContext *create_context(const uint16_t *path, int32_t log_file);
int32_t query_info(DecoderContext *ctx, ClipInfo *info);
void free_context(DecoderContext **pctx);
int32_t start_decode(DecoderContext *ctx);
int32_t stop_decode(DecoderContext *ctx);
int32_t fill_pixel_buffer_at_time(DecoderContext *ctx, int64_t time_us, uint8_t *buffer,
                                  int32_t dst_width, int32_t dst_height, int32_t stride,
                                  int64_t *out_pts);
int32_t seek_to_position(DecoderContext *ctx, int64_t time_us);
void glFinish(void);
]])

local LIBRARY = ffi.os == "Windows" and "libMorvel.dll" or "libMorvel.so.0"
-- The scene behind the clip: a wall, and a floor with a ball rolling on it.
local WALL = {0.16, 0.35, 0.55}
local FLOOR = {0.22, 0.20, 0.18}
local STRIPE = {0.30, 0.27, 0.24}
-- The library writes BGRA; the texture holds those bytes as they are (LÖVE 11 has no BGRA
-- format), and the shader reads them back in the right order, so no pass over the pixels on the
-- CPU is needed. The pixels' alpha is straight: the shader multiplies each texel by its alpha
-- before it filters, as filtering straight texels would bleed the colour hidden under
-- transparent pixels into the edges, and hands premultiplied colour to the "premultiplied" blend.
local SHADER = [[
uniform vec2 size;
vec4 premultiplied(Image tex, vec2 texel) {
    vec4 c = Texel(tex, (texel + 0.5) / size).bgra;
    return vec4(c.rgb * c.a, c.a);
}
vec4 effect(vec4 colour, Image tex, vec2 tc, vec2 screen) {
    vec2 p = tc * size - 0.5;
    vec2 i = floor(p);
    vec2 f = p - i;
    vec4 top = mix(premultiplied(tex, i), premultiplied(tex, i + vec2(1.0, 0.0)), f.x);
    vec4 bottom = mix(premultiplied(tex, i + vec2(0.0, 1.0)), premultiplied(tex, i + vec2(1.0)), f.x);
    return mix(top, bottom, f.y) * colour;
}
]]
local lib, library_path
local ctx_box = ffi.new("DecoderContext *[1]")
local info = ffi.new("ClipInfo")
local out_pts = ffi.new("int64_t[1]")
local pixels, pointer, image, shader
local width, height
local duration -- seconds; nil until known
local clock = 0 -- seconds on the clip's time line
local paused = false
local need_fill = true
local shown_pts -- microseconds of the picture in the texture
local report -- a line to print once the next fill has shown its frame
local options = {}
local capture = {index = 0}
local measure = {fills = {}, uploads = {}, frames = 0}
local gl -- libGL, for glFinish in the measurements
local next_tick = 0
local ready = false -- set once the clip is open and the texture made

-- MORVEL_LIBRARY (a path: a build tree's library) is the only one tried when set; otherwise the
-- library beside the game (in its folder, or beside the .love file or fused executable), then
-- the system's search (an installed libmorvel0, LD_LIBRARY_PATH).
local function load_library()
    local chosen = os.getenv("MORVEL_LIBRARY")
    local candidates
    if chosen and chosen ~= "" then
        candidates = {chosen}
    else
        candidates = {
            love.filesystem.getSource() .. "/" .. LIBRARY,
            love.filesystem.getSourceBaseDirectory() .. "/" .. LIBRARY,
            LIBRARY,
        }
    end
    local reasons = {}
    for _, candidate in ipairs(candidates) do
        local ok, loaded = pcall(ffi.load, candidate)
        if ok then
            return loaded, candidate
        end
        reasons[#reasons + 1] = "  " .. tostring(loaded)
    end
    error("cannot load " .. LIBRARY .. ":\n" .. table.concat(reasons, "\n"), 0)
end

-- create_context takes the name as zero-terminated UTF-16.
local function utf16(text)
    local units = {}
    for _, c in utf8.codes(text) do
        if c >= 0x10000 then
            c = c - 0x10000
            units[#units + 1] = 0xD800 + bit.rshift(c, 10)
            units[#units + 1] = 0xDC00 + bit.band(c, 0x3FF)
        else
            units[#units + 1] = c
        end
    end
    units[#units + 1] = 0
    return ffi.new("uint16_t[?]", #units, units)
end

local function microseconds(seconds)
    return math.floor(seconds * 1e6 + 0.5)
end

local function wrap(seconds)
    if duration and duration > 0 then
        return seconds % duration
    end
    return math.max(seconds, 0)
end

local function fail(message, status)
    io.stderr:write("love_kiosk: ", message, "\n")
    love.event.quit(status or 1)
end

local function parse(args)
    local i = 1
    while i <= #args do
        local a = args[i]
        if a == "--capture" or a == "--steps" or a == "--seconds" then
            if not args[i + 1] then
                return a .. " needs a value"
            end
            options[a:sub(3)] = args[i + 1]
            i = i + 1
        elseif a == "--measure" then
            options.measure = true
        elseif a:sub(1, 2) == "--" then
            return "unknown option " .. a
        elseif options.clip then
            return "one clip only: " .. a
        else
            options.clip = a
        end
        i = i + 1
    end
    if (options.capture == nil) ~= (options.steps == nil) then
        return "--capture and --steps go together"
    end
    if options.seconds and not (options.measure and tonumber(options.seconds)) then
        return "--seconds takes a number, with --measure"
    end
    if options.measure and options.capture then
        return "--measure or --capture, not both"
    end
    if options.steps then
        capture.steps = {}
        for step in options.steps:gmatch("[^,]+") do
            capture.steps[#capture.steps + 1] = tonumber(step) or step
        end
    end
end

local function open_clip(path)
    local ok, name = pcall(utf16, path)
    if not ok then
        return "the clip's name is not UTF-8: " .. path
    end
    ctx_box[0] = lib.create_context(name, 0)
    if ctx_box[0] == nil then
        return "cannot open " .. path .. " (the library's log line on stderr says why)"
    end
    lib.query_info(ctx_box[0], info)
    width, height = info.width, info.height
    -- A container that states no length gives INT64_MIN; the length is then learnt by playing.
    if info.duration >= 0 then
        duration = tonumber(info.duration) / 1e6
    end
    lib.start_decode(ctx_box[0])
end

local function close_clip()
    if lib and ctx_box[0] ~= nil then
        lib.stop_decode(ctx_box[0])
        lib.free_context(ctx_box)
        if ctx_box[0] == nil then
            print("clip freed")
        end
    end
end

-- Fills the ImageData with the frame for the clock's time and uploads it when it is another frame
-- than the one on screen. On 1 (no picture for this time) the previous picture stays.
local function fill()
    local started = love.timer.getTime()
    local status = lib.fill_pixel_buffer_at_time(ctx_box[0], microseconds(clock), pointer, width,
                                                 height, width * 4, out_pts)
    local filled = love.timer.getTime()
    if options.measure and shown_pts then -- the first fill waits for decoding to begin
        measure.fills[#measure.fills + 1] = filled - started
    end
    if status ~= 0 then
        -- Without a stated length, the first time past the last frame is the clip's length.
        if not duration and shown_pts and microseconds(clock) > shown_pts then
            duration = clock
            clock = 0
            need_fill = true
        end
        return
    end
    local pts = tonumber(out_pts[0])
    if pts ~= shown_pts then
        image:replacePixels(pixels)
        if options.measure then
            if gl then
                gl.glFinish()
            end
            if shown_pts then
                measure.uploads[#measure.uploads + 1] = love.timer.getTime() - filled
            end
        end
        shown_pts = pts
    end
end

local function say(what)
    report = what
end

local function seek(to)
    clock = wrap(to)
    lib.seek_to_position(ctx_box[0], microseconds(clock))
    need_fill = true
end

function love.load(args)
    io.stdout:setvbuf("line")
    local problem = parse(args)
    if problem then
        return fail(problem, 2)
    end
    lib, library_path = load_library()
    local clip = options.clip or (love.filesystem.getSource() .. "/../../samples/sample.webm")
    problem = open_clip(clip)
    if problem then
        return fail(problem)
    end
    print(string.format("library %s, clip %s: %dx%d, %s", library_path, clip, width, height,
                        duration and string.format("%.3f s", duration) or "no stated length"))
    pixels = love.image.newImageData(width, height, "rgba8")
    pointer = ffi.cast("uint8_t *", pixels:getFFIPointer())
    image = love.graphics.newImage(pixels)
    -- The shader filters by itself, from the texels as they are.
    image:setFilter("nearest", "nearest")
    shader = love.graphics.newShader(SHADER)
    shader:send("size", {width, height})
    if options.capture then
        -- The clock stands still: each screenshot shows the time its step asked for.
        paused = true
    end
    if options.measure then
        local ok, loaded = pcall(ffi.load, ffi.os == "Windows" and "opengl32" or "libGL.so.1")
        gl = ok and loaded or nil
        measure.began = love.timer.getTime()
        measure.ends = measure.began + (tonumber(options.seconds) or 5)
    end
    ready = true
end

-- Where the clip goes: fitted into the upper middle of the window, at 60% of its size at most.
local function clip_place()
    local w, h = love.graphics.getDimensions()
    local scale = math.min(0.6 * w / width, 0.6 * h / height)
    local dw, dh = math.floor(width * scale + 0.5), math.floor(height * scale + 0.5)
    return math.floor((w - dw) / 2), math.floor(0.1 * h), dw, dh
end

local function take_screenshot(step)
    local n = capture.index
    local asked = clock
    local x, y, dw, dh = clip_place()
    love.graphics.captureScreenshot(function(shot)
        local file = string.format("%s/%d.png", options.capture, n)
        local out = assert(io.open(file, "wb"))
        out:write(shot:encode("png"):getString())
        out:close()
        print(string.format("capture %d: step %s, time %.3f s, frame %s, clip at %d,%d %dx%d, "
                            .. "window %dx%d, %s", n, tostring(step), asked,
                            shown_pts and string.format("%.3f s", shown_pts / 1e6) or "none",
                            x, y, dw, dh, shot:getWidth(), shot:getHeight(), file))
        if n == #capture.steps then
            love.event.quit(0)
        end
    end)
end

-- Capture mode: a time step goes there as a seek does; any other step is a key, pressed through
-- LÖVE's own event queue, whose frame is taken one frame later, once the key has been handled.
local function run_capture()
    if capture.key_step then
        take_screenshot(capture.key_step)
        capture.key_step = nil
        return
    end
    if capture.index >= #capture.steps then
        return
    end
    capture.index = capture.index + 1
    local step = capture.steps[capture.index]
    if type(step) == "number" then
        seek(step)
        take_screenshot(step)
    else
        love.event.push("keypressed", step, step, false)
        capture.key_step = step
    end
end

local function median(values)
    table.sort(values)
    if #values == 0 then
        return 0
    end
    return values[math.floor((#values + 1) / 2)] * 1000
end

local function print_measurements()
    print(string.format("measure: %dx%d clip, %d frames drawn in %.1f s, %d new pictures uploaded",
                        width, height, measure.frames, love.timer.getTime() - measure.began,
                        #measure.uploads + 1))
    print(string.format("fill:   median %.3f ms over %d calls (fill_pixel_buffer_at_time into "
                        .. "the ImageData)", median(measure.fills), #measure.fills))
    print(string.format("upload: median %.3f ms over %d uploads (Image:replacePixels%s)",
                        median(measure.uploads), #measure.uploads,
                        gl and " and glFinish" or "; no glFinish: libGL did not load"))
end

function love.update(dt)
    if not ready then
        return
    end
    -- At most 60 frames a second, also where the display gives no vsync (Xvfb).
    local now = love.timer.getTime()
    if now < next_tick then
        love.timer.sleep(next_tick - now)
    end
    next_tick = math.max(next_tick + 1 / 60, now)

    if capture.steps then
        run_capture()
    end
    if not paused then
        clock = wrap(clock + dt)
        need_fill = true
    end
    if need_fill then
        need_fill = false
        fill()
        if report then
            print(string.format("%s: frame %.3f s", report, (shown_pts or 0) / 1e6))
            report = nil
        end
    end
    if options.measure then
        measure.frames = measure.frames + 1
        if love.timer.getTime() >= measure.ends then
            print_measurements()
            love.event.quit(0)
        end
    end
end

local function draw_scene()
    local w, h = love.graphics.getDimensions()
    local floor_y = math.floor(0.8 * h)
    love.graphics.setColor(WALL)
    love.graphics.rectangle("fill", 0, 0, w, floor_y)
    love.graphics.setColor(FLOOR)
    love.graphics.rectangle("fill", 0, floor_y, w, h - floor_y)
    love.graphics.setColor(STRIPE)
    for x = 0, w, 64 do
        love.graphics.rectangle("fill", x, floor_y, 32, h - floor_y)
    end
    local t = love.timer.getTime()
    love.graphics.setColor(0.85, 0.55, 0.15)
    love.graphics.circle("fill", (0.5 + 0.4 * math.sin(t * 0.7)) * w, floor_y + 0.5 * (h - floor_y),
                         0.04 * h)
end

function love.draw()
    draw_scene()
    if not ready then
        return
    end
    -- The shader's colour is premultiplied (above); the scene's own shapes keep the default blend.
    love.graphics.setBlendMode("alpha", "premultiplied")
    love.graphics.setShader(shader)
    love.graphics.setColor(1, 1, 1, 1)
    local x, y, dw, dh = clip_place()
    love.graphics.draw(image, x, y, 0, dw / width, dh / height)
    love.graphics.setShader()
    love.graphics.setBlendMode("alpha", "alphamultiply")
    love.graphics.setColor(1, 1, 1, 0.8)
    local w, h = love.graphics.getDimensions()
    love.graphics.print(string.format("%.2f s%s   space: pause   left/right: seek   Home: start   "
                                      .. "q: quit", clock, paused and " (paused)" or ""),
                        12, h - 24)
end

function love.keypressed(key)
    if key == "space" then
        paused = not paused
        say(string.format("%s at %.3f s", paused and "paused" or "playing", clock))
        need_fill = true
    elseif key == "left" or key == "right" then
        seek(clock + (key == "left" and -1 or 1))
        say(string.format("seek to %.3f s", clock))
    elseif key == "home" then
        seek(0)
        say("seek to 0.000 s")
    elseif key == "q" or key == "escape" then
        love.event.quit(0)
    end
end

function love.quit()
    close_clip()
    return false
end

-- Any error ends the program with status 1 and the message on stderr, after freeing the clip,
-- rather than leaving a kiosk on LÖVE's error screen.
function love.errorhandler(message)
    io.stderr:write("love_kiosk: ", tostring(message), "\n", debug.traceback(), "\n")
    pcall(close_clip)
    return function()
        return 1
    end
end
