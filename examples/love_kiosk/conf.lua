-- The window and the modules the kiosk needs: no sound (the clips are silent), no physics.
function love.conf(t)
    t.identity = "morvel_love_kiosk"
    t.version = "11.4"
    t.window.title = "libMorvel in LÖVE"
    t.window.width = 960
    t.window.height = 540
    t.window.vsync = 1
    -- Off, LÖVE's default: the clip's bytes reach the screen as they are, with no sRGB decoding.
    t.gammacorrect = false
    t.modules.audio = false
    t.modules.sound = false
    t.modules.joystick = false
    t.modules.physics = false
    t.modules.touch = false
    t.modules.video = false
end
