// The one entry point that the tests' own build of the DLL adds to the library's: the table of
// file calls the library makes (null: the system's). The shipped DLL has no such entry point.
#include "platform/file_calls_win.h"

extern "C" __declspec(dllexport) void morvel_test_set_file_calls(const void *table) {
    morvel::platform::set_win_file_calls(
        static_cast<const morvel::platform::WinFileCalls *>(table));
}
