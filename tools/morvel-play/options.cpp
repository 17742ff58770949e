// Parsing of the player's command line (getopt_long).
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <strings.h>

#include "morvel.h"

namespace {

const char kUsage[] =
    "usage: morvel-play [options] [CLIP]\n"
    "Plays a looping VP8 clip through libMorvel; without CLIP, the bundled sample.\n"
    "\n"
    "  --headless        play without a window (the default when there is no display)\n"
    "  --window          play in a window (the default when there is a display)\n"
    "  --loops N         headless: play N passes of the clip (default 1)\n"
    "  --seconds S       headless: play for S seconds instead\n"
    "  --realtime        headless: ask for each frame at its time (default)\n"
    "  --fast            headless: ask for frames as fast as they come\n"
    "  --size WxH        picture size to ask for (default: the clip's; window: its first size)\n"
    "  --frames DIR      write the pictures at the --at times as PNG files into DIR\n"
    "  --at LIST         times in seconds for --frames, comma-separated (default 0)\n"
    "  --sheet FILE      write a contact sheet of frames across the clip (a .png file)\n"
    "  --sheet-count N   frames on the sheet (default 8)\n"
    "  --quit-after S    window: close after S seconds\n"
    "  --screenshot FILE window: save the window as a .png file once frames are shown\n"
    "  --timeout S       longest wait for one frame before giving up (default 5)\n"
    "  --verbose         show the library's and FFmpeg's log lines on stderr\n"
    "  --quiet           no progress line\n"
    "  --version         print the player's version and exit\n"
    "Window keys: space pause, left/right seek 1 s, Home to the start, q or Escape quit.\n";

enum OptionId {
    kHeadless = 1000,
    kWindow,
    kLoops,
    kSeconds,
    kRealtime,
    kFast,
    kSize,
    kFrames,
    kAt,
    kSheet,
    kSheetCount,
    kQuitAfter,
    kScreenshot,
    kTimeout,
    kVerbose,
    kQuiet,
    kHelp,
    kVersion,
};

int usage_error(const std::string &message) {
    std::fprintf(stderr, "morvel-play: %s (see --help)\n", message.c_str());
    return 2;
}

bool parse_number(const char *text, double &out) {
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(out);
}

bool parse_count(const char *text, int64_t &out) {
    double value;
    if (!parse_number(text, value) || value < 1 || value > 1e9 || value != std::floor(value))
        return false;
    out = static_cast<int64_t>(value);
    return true;
}

bool parse_size(const char *text, int32_t &w, int32_t &h) {
    int consumed = 0;
    if (std::sscanf(text, "%dx%d%n", &w, &h, &consumed) != 2 || text[consumed] != '\0')
        return false;
    return w > 0 && h > 0 && w <= 16384 && h <= 16384;
}

// The pictures are written as PNG whatever the name says, so the name must say PNG.
bool png_name(const char *name) {
    const size_t len = std::strlen(name);
    return len > 4 && strcasecmp(name + len - 4, ".png") == 0;
}

bool parse_times(const char *text, std::vector<int64_t> &out) {
    out.clear();
    std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double seconds;
        if (!parse_number(item.c_str(), seconds) || seconds < 0 || seconds > 1e9)
            return false;
        out.push_back(static_cast<int64_t>(std::llround(seconds * 1e6)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !out.empty();
}

} // namespace

int parse_options(int argc, char **argv, Options &opts) {
    static const option kLong[] = {
        {"headless", no_argument, nullptr, kHeadless},
        {"window", no_argument, nullptr, kWindow},
        {"loops", required_argument, nullptr, kLoops},
        {"seconds", required_argument, nullptr, kSeconds},
        {"realtime", no_argument, nullptr, kRealtime},
        {"fast", no_argument, nullptr, kFast},
        {"size", required_argument, nullptr, kSize},
        {"frames", required_argument, nullptr, kFrames},
        {"at", required_argument, nullptr, kAt},
        {"sheet", required_argument, nullptr, kSheet},
        {"sheet-count", required_argument, nullptr, kSheetCount},
        {"quit-after", required_argument, nullptr, kQuitAfter},
        {"screenshot", required_argument, nullptr, kScreenshot},
        {"timeout", required_argument, nullptr, kTimeout},
        {"verbose", no_argument, nullptr, kVerbose},
        {"quiet", no_argument, nullptr, kQuiet},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // errors are reported here, in one line
    int id;
    while ((id = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        int64_t count;
        switch (id) {
        case kHeadless:
            opts.mode = Mode::kHeadless;
            opts.mode_given = true;
            break;
        case kWindow:
            opts.mode = Mode::kWindow;
            opts.mode_given = true;
            break;
        case kLoops:
            if (!parse_count(optarg, opts.loops))
                return usage_error(
                    std::string("--loops needs a whole number of at least 1, not '") + optarg +
                    "'");
            opts.seconds = 0;
            opts.mode_given = true;
            break;
        case kSeconds:
            if (!parse_number(optarg, opts.seconds) || opts.seconds <= 0 || opts.seconds > 1e6)
                return usage_error(std::string("--seconds needs a positive number, not '") +
                                   optarg + "'");
            opts.mode_given = true;
            break;
        case kRealtime:
            opts.realtime = true;
            break;
        case kFast:
            opts.realtime = false;
            break;
        case kSize:
            if (!parse_size(optarg, opts.width, opts.height))
                return usage_error(std::string("--size needs WIDTHxHEIGHT, not '") + optarg + "'");
            break;
        case kFrames:
            opts.frames_dir = optarg;
            break;
        case kAt:
            if (!parse_times(optarg, opts.at_times))
                return usage_error(
                    std::string("--at needs times in seconds like 0,0.5,1.2, not '") + optarg +
                    "'");
            break;
        case kSheet:
            if (!png_name(optarg))
                return usage_error(
                    std::string("--sheet writes PNG only; name the file .png, not '") + optarg +
                    "'");
            opts.sheet_file = optarg;
            break;
        case kSheetCount:
            if (!parse_count(optarg, count) || count > 100)
                return usage_error(std::string("--sheet-count needs 1 to 100, not '") + optarg +
                                   "'");
            opts.sheet_count = static_cast<int32_t>(count);
            break;
        case kQuitAfter:
            if (!parse_number(optarg, opts.quit_after) || opts.quit_after <= 0)
                return usage_error(std::string("--quit-after needs a positive number, not '") +
                                   optarg + "'");
            break;
        case kScreenshot:
            if (!png_name(optarg))
                return usage_error(
                    std::string("--screenshot writes PNG only; name the file .png, not '") +
                    optarg + "'");
            opts.screenshot_file = optarg;
            break;
        case kTimeout:
            if (!parse_number(optarg, opts.timeout) || opts.timeout <= 0 || opts.timeout > 3600)
                return usage_error(
                    std::string("--timeout needs a positive number of seconds, not '") + optarg +
                    "'");
            break;
        case kVerbose:
            opts.verbose = true;
            break;
        case kQuiet:
            opts.quiet = true;
            break;
        case 'h':
        case kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case kVersion:
            std::printf("morvel-play %d.%d.%d\n", MORVEL_VERSION_MAJOR, MORVEL_VERSION_MINOR,
                        MORVEL_VERSION_PATCH);
            return 0;
        default:
            return usage_error(std::string("unknown or incomplete option '") + argv[optind - 1] +
                               "'");
        }
    }
    if (optind < argc)
        opts.clip = argv[optind++];
    if (optind < argc)
        return usage_error(std::string("one clip at a time; '") + argv[optind] +
                           "' is one too many");
    return kGoOn;
}
