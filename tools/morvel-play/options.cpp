// Parsing of the player's command line (getopt_long).
#include "options.h"

#include <cstdio>
#include <set>
#include <string>

#include <getopt.h>

#include "morvel.h"
#include "option_values.h"
#include "usage.h"

namespace {

// Turns argv into Options: a getopt_long loop checks and stores each value and records the
// option's id in a set, combination_error then tests that set, and the mode is settled last. The
// first error ends parsing with status 2 and leaves opts partly filled. These ids tie the option
// table, the switch and the rule lists together, so a new option needs its place in each that
// concerns it. They start at 1000, clear of the character codes getopt_long returns and of the 0
// that first_given uses for none.
enum OptionId {
    kCheck = 1000,
    kConvertTo,
    kHeadless,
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

// With a null flag field, getopt_long returns the row's last value, the id, instead of storing it.
// The row of zeros ends the table.
const option kLong[] = {
    {"check", no_argument, nullptr, kCheck},
    {"convert-to", required_argument, nullptr, kConvertTo},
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

// Gives messages the spelling from the table, so the two cannot drift apart. The id must not be 0:
// that would match the ending row, whose name is null.
std::string option_name(int id) {
    for (const option &o : kLong) {
        if (o.val == id)
            return std::string("--") + o.name;
    }
    return "?";
}

// The options of one kind of playing, and the ones --check leaves no room for.
constexpr int kWindowOnly[] = {kQuitAfter, kScreenshot};
// --window has no place in the list above, since it chooses a mode that these options contradict;
// combination_error tests it on its own.
constexpr int kHeadlessOnly[] = {kHeadless, kLoops, kSeconds, kRealtime, kFast};
// --timeout, --verbose, --quiet and --convert-to are absent, so they may go with --check.
constexpr int kPlayOptions[] = {kHeadless,   kWindow,    kLoops,     kSeconds, kRealtime,
                                kFast,       kSize,      kFrames,    kAt,      kSheet,
                                kSheetCount, kQuitAfter, kScreenshot};

using Given = std::set<int>;

// Searches in the order of ids, not of the command line, so the list's order decides which option
// a message names.
template <size_t N> int first_given(const Given &given, const int (&ids)[N]) {
    for (int id : ids) {
        if (given.count(id))
            return id;
    }
    return 0;
}

// The rules between options; an empty string when the options given keep them.
std::string combination_error(const Given &given) {
    // The set knows which options came, not their order or number, so "--at 1 --frames d" and the
    // reverse are judged alike.
    const auto has = [&](int id) { return given.count(id) != 0; };
    if (has(kCheck)) {
        if (const int id = first_given(given, kPlayOptions))
            return "--check only reads the clip; " + option_name(id) + " does not apply";
    }
    if (has(kConvertTo) && !has(kCheck))
        return "--convert-to gives the folder for --check's command; add --check";
    if (has(kAt) && !has(kFrames))
        return "--at gives the times for --frames; add --frames DIR";
    if (has(kSheetCount) && !has(kSheet))
        return "--sheet-count gives the frames for --sheet; add --sheet FILE.png";
    if (has(kLoops) && has(kSeconds))
        return "--loops and --seconds both say how long to play; give one of them";
    if (has(kFast) && has(kRealtime))
        return "--fast and --realtime contradict each other; give one of them";
    // Zero means that none of the list was given. With --loops and --screenshot both are set, and
    // the message names each.
    const int window_only = first_given(given, kWindowOnly);
    const int headless_only = first_given(given, kHeadlessOnly);
    if (window_only && headless_only)
        return option_name(window_only) + " is for the window, not with " +
               option_name(headless_only);
    // This also catches --headless with --window, as --headless is itself in kHeadlessOnly.
    if (headless_only && has(kWindow))
        return option_name(headless_only) + " is for headless playing, not with --window";
    return "";
}

} // namespace

int parse_options(int argc, char **argv, Options &opts) {
    opterr = 0; // errors are reported here, in one line
    Given given;
    int id;
    // The loop ends at -1, when no options remain. A repeated option simply overwrites its earlier
    // value, so the last one wins.
    while ((id = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        given.insert(id);
        std::string error;
        int64_t count = 0;
        switch (id) {
        case kCheck:
            opts.check = true;
            break;
        case kConvertTo:
            opts.convert_dir = optarg;
            if (opts.convert_dir.empty())
                error = "--convert-to needs a folder";
            break;
        case kHeadless:
            opts.mode = Mode::kHeadless;
            break;
        case kWindow:
            opts.mode = Mode::kWindow;
            break;
        case kLoops:
            error = parse_count("--loops", optarg, 1000000000, opts.loops);
            break;
        case kSeconds:
            error = parse_seconds("--seconds", optarg, kMaxSeconds, opts.seconds);
            break;
        case kRealtime:
            opts.realtime = true;
            break;
        case kFast:
            opts.realtime = false;
            break;
        case kSize:
            error = parse_size(optarg, opts.width, opts.height);
            break;
        case kFrames:
            opts.frames_dir = optarg;
            break;
        case kAt:
            error = parse_times(optarg, opts.at_times);
            break;
        case kSheet:
            error = check_png_name("--sheet", optarg);
            opts.sheet_file = optarg;
            break;
        case kSheetCount:
            error = parse_count("--sheet-count", optarg, 100, count);
            // The field is 32 bits wide while parse_count writes 64, hence the detour through
            // count; the limit of 100 makes the cast lossless. After an error count is still 0,
            // but the check below the switch returns before it is used.
            opts.sheet_count = static_cast<int32_t>(count);
            break;
        case kQuitAfter:
            error = parse_seconds("--quit-after", optarg, kMaxSeconds, opts.quit_after);
            break;
        case kScreenshot:
            error = check_png_name("--screenshot", optarg);
            opts.screenshot_file = optarg;
            break;
        case kTimeout:
            error = parse_seconds("--timeout", optarg, 3600, opts.timeout);
            break;
        case kVerbose:
            opts.verbose = true;
            break;
        case kQuiet:
            opts.quiet = true;
            break;
        case 'h':
        // Help and version return at once, so later arguments and the rules between options are
        // not looked at.
        case kHelp:
            std::fputs(kUsageText, stdout);
            return 0;
        case kVersion:
            std::printf("morvel-play %d.%d.%d\n", MORVEL_VERSION_MAJOR, MORVEL_VERSION_MINOR,
                        MORVEL_VERSION_PATCH);
            return 0;
        default:
            // getopt_long returns '?' both for an unknown option and for a missing value, so the
            // message covers the two. By then optind has moved past the argument at fault.
            return usage_error(std::string("unknown or incomplete option '") + argv[optind - 1] +
                               "'");
        }
        if (!error.empty())
            return usage_error(error);
    }
    if (optind < argc)
        opts.clip = argv[optind++];
    if (optind < argc)
        return usage_error(std::string("one clip at a time; '") + argv[optind] +
                           "' is one too many");
    // Waits until every option is known, since a rule may depend on one that comes later.
    const std::string error = combination_error(given);
    if (!error.empty())
        return usage_error(error);
    const bool window_only = first_given(given, kWindowOnly) != 0;
    const bool headless_only = first_given(given, kHeadlessOnly) != 0;
    // Past the rules, at most one of the two is true. So --loops 3 alone selects headless and
    // --quit-after 5 alone the window; with neither, kAuto stays for the caller to resolve.
    if (opts.mode == Mode::kAuto && (window_only || headless_only))
        opts.mode = window_only ? Mode::kWindow : Mode::kHeadless;
    // Must follow the choice above, so that a mode implied by --loops counts as given too. The
    // caller uses it to decide whether to play after writing stills.
    opts.mode_given = opts.mode != Mode::kAuto;
    return kGoOn;
}
